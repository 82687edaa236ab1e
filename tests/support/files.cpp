#include "support/files.hpp"

#ifndef _WIN32
#include "support/run_program.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velmora_test {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes read_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return Bytes(text.begin(), text.end());
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::set<std::string> names_under(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(entry.path(), dir).string());
  return names;
}

#ifndef _WIN32  // Windows has no FIFOs or socket files; the Windows suites do not use these
namespace {

// A socket file stays behind once its socket is closed; nobody listens on it.
void make_socket_file(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + name);
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("cannot make socket " + name);
}

}  // namespace

std::vector<NotRegularFile> not_regular_files(const fs::path& dir) {
  const fs::path fifo = dir / "fifo.dat", socket = dir / "socket.dat", folder = dir / "folder.dat";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make FIFO " + fifo.string());
  fs::create_directory(folder);
  std::vector<NotRegularFile> files = {
      {"a FIFO", fifo.string()}, {"a directory", folder.string()}, {"a character device", "/dev/zero"}};
  // A Windows program has no socket files to open by path: wine fails to open one with EIO.
  if (windows_programs()) return files;
  make_socket_file(socket);
  files.insert(files.begin() + 1, {"a socket", socket.string()});
  return files;
}

#endif

}  // namespace velmora_test
