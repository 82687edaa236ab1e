#include "velmora/common/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

namespace velmora_common {

namespace {

// The temporaries a signal handler must remove. A handler may not allocate or take a lock, so
// every name is copied into fixed storage before its file is created, and a slot's state says
// whether the handler may act on it. All zero until used, the storage takes no room in the
// program file and no memory before it is written.
constexpr std::size_t kSlots = kMaxOutputsInFlight;
enum SlotState : int { kFree, kReserved, kArmed };

struct Slot {
  std::atomic<int> state{kFree};
  int folder = 0;  // `path` is relative to this folder; set with it
  char path[PATH_MAX] = {};
};

std::array<Slot, kSlots> slots;
std::atomic<void (*)() noexcept> interrupt_hook{nullptr};
constexpr std::array<int, 3> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxLinkHops = 40;  // the kernel's own limit when it follows links
constexpr int kNameAttempts = 100;

// Signals that came while an InterruptDeferral existed, and whether the run's result is in place.
std::atomic<bool> interrupts_deferred{false};
std::atomic<int> deferred_signal{0};
std::atomic<bool> run_succeeded{false};

// Removes the temporaries and ends the process: with status 0 once the run has succeeded,
// otherwise by the signal itself with its default action, so the parent sees it. In a handler
// the signal is blocked until the handler returns, and is delivered then.
void end_by(int signal_number) noexcept {
  abandon_outputs();
  if (run_succeeded.load()) ::_exit(0);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// The signal is noted first, so that a deferral ending on another thread at this moment either
// sees it or has already ended and leaves it to this handler; whoever takes the note acts.
void on_interrupt(int signal_number) {
  deferred_signal.store(signal_number);
  if (interrupts_deferred.load()) return;
  if (const int pending = deferred_signal.exchange(0); pending != 0) end_by(pending);
}

// A signal the user's shell set to be ignored (nohup) stays ignored. SA_RESTART: while a signal
// is deferred the handler returns, and the interrupted call must go on.
void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kCleanupSignals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kCleanupSignals) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
  // Past a file-size limit a write then fails with EFBIG and the run cleans up as on a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
}

void ensure_interrupt_handlers() {
  static std::once_flag handlers;
  std::call_once(handlers, install_interrupt_handlers);
}

sigset_t cleanup_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kCleanupSignals) sigaddset(&set, signal_number);
  return set;
}

int reserve_slot(int folder, const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kReserved)) continue;
    slots[i].folder = folder;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    return static_cast<int>(i);
  }
  return -1;
}

void release_slot(int slot) { slots[static_cast<std::size_t>(slot)].state.store(kFree); }

IoError last_error() { return IoError::from_errno(errno); }

// Where writing `path` must land: `path` itself, or the file at the end of its chain of links
// (which need not exist yet).
[[nodiscard]] tl::expected<std::filesystem::path, IoError> resolve_links(const std::string& path) {
  std::filesystem::path target(path);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info;
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
    std::array<char, PATH_MAX> link{};
    const ssize_t length = ::readlink(target.c_str(), link.data(), link.size() - 1);
    if (length < 0) return tl::unexpected(last_error());
    const std::filesystem::path next(std::string(link.data(), static_cast<std::size_t>(length)));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return tl::unexpected(IoError::from_errno(ELOOP));
}

std::string random_suffix() {
  std::array<unsigned char, 6> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size())) {
    // No entropy yet this early in boot: the clock still makes clashes rare, and O_EXCL makes
    // them harmless.
    const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(bytes.data(), &ticks, bytes.size());
  }
  std::string out;
  for (unsigned char byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

// ".NAME.tmp-XXXXXXXXXXXX" beside the destination (in its folder, or in the folder it is relative
// to); the name is cut so the whole fits NAME_MAX.
std::string temporary_name(const std::filesystem::path& destination) {
  std::string name = destination.filename().string().substr(0, NAME_MAX - 24);
  return (destination.parent_path() / fmt::format(".{}.tmp-{}", name, random_suffix())).string();
}

struct Temporary {
  UniqueFd file;
  int slot;
};

// A new file under a fresh name, registered for removal before it exists so that no signal can
// come between its creation and its registration. `destination` is relative to `folder`.
[[nodiscard]] tl::expected<Temporary, IoError> create_temporary(int folder, const std::filesystem::path& destination) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = temporary_name(destination);
    const int slot = reserve_slot(folder, name);
    if (slot < 0) return tl::unexpected(IoError::from_errno(name.size() >= PATH_MAX ? ENAMETOOLONG : EMFILE));
    // A signal that comes while the file is being made is taken as the open returns, before the
    // file is armed for removal: it must wait until then.
    const InterruptDeferral deferral;
    UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.get() >= 0) {
      slots[static_cast<std::size_t>(slot)].state.store(kArmed);
      return Temporary{std::move(file), slot};
    }
    const int error = errno;
    release_slot(slot);
    if (error != EEXIST) return tl::unexpected(IoError::from_errno(error));
  }
  return tl::unexpected(IoError::from_errno(EEXIST));
}

// Makes a rename in the folder of `path` durable.
tl::expected<void, IoError> sync_folder_of(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) return tl::unexpected(last_error());
  return sync_folder(handle.get());
}

// The replacement keeps the permissions of the file it replaces, if any, but not its setuid and
// setgid bits: they belong to that file's contents, not to whatever is put in its place.
tl::expected<OutputFile, IoError> keeping_permissions(OutputFile output, std::optional<mode_t> replaced) {
  if (replaced && ::fchmod(output.descriptor(), *replaced & 07777 & ~mode_t{S_ISUID | S_ISGID}) != 0)
    return tl::unexpected(last_error());
  return output;
}

// The mode of the regular file `name` in `folder`. A link or anything else that is not a file is
// replaced itself, so it lends nothing.
std::optional<mode_t> regular_file_mode(int folder, const std::string& name) {
  struct stat existing;
  if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(existing.st_mode))
    return std::nullopt;
  return existing.st_mode;
}

}  // namespace

std::optional<std::size_t> same_file_as_input(const std::string& output, std::span<const std::string> inputs) {
  struct stat out;
  if (::stat(output.c_str(), &out) != 0) return std::nullopt;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    struct stat in;
    if (::stat(inputs[i].c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) return i;
  }
  return std::nullopt;
}

tl::expected<OutputFile, IoError> OutputFile::create(const std::string& path) {
  ensure_interrupt_handlers();

  auto destination = resolve_links(path);
  if (!destination) return tl::unexpected(destination.error());
  struct stat existing;
  const bool exists = ::stat(destination->c_str(), &existing) == 0;
  if ((exists && !S_ISREG(existing.st_mode)) || destination->filename().empty()) {
    UniqueFd direct(::open(destination->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (direct.get() < 0) return tl::unexpected(last_error());
    return OutputFile(std::move(direct), destination->string(), -1, AT_FDCWD);
  }
  auto temporary = create_temporary(AT_FDCWD, *destination);
  if (!temporary) return tl::unexpected(temporary.error());
  return keeping_permissions(OutputFile(std::move(temporary->file), destination->string(), temporary->slot, AT_FDCWD),
                             exists ? std::optional<mode_t>(existing.st_mode) : std::nullopt);
}

tl::expected<OutputFile, IoError> OutputFile::create_in(int folder, const std::string& name) {
  ensure_interrupt_handlers();
  const std::optional<mode_t> replaced = regular_file_mode(folder, name);
  auto temporary = create_temporary(folder, name);
  if (!temporary) return tl::unexpected(temporary.error());
  return keeping_permissions(OutputFile(std::move(temporary->file), name, temporary->slot, folder), replaced);
}

void OutputFile::discard() noexcept {
  if (slot_ < 0) return;
  file_ = UniqueFd();
  Slot& slot = slots[static_cast<std::size_t>(slot_)];
  slot.state.store(kReserved);
  ::unlinkat(slot.folder, slot.path, 0);
  release_slot(slot_);
  slot_ = -1;
}

tl::expected<UniqueFd, IoError> OutputFile::take_descriptor() {
  UniqueFd duplicate(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  if (duplicate.get() < 0) return tl::unexpected(last_error());
  return duplicate;
}

// Only a temporary is synced: an output written directly is a device or the like, for which
// fsync means nothing or fails (/dev/null).
tl::expected<void, IoError> OutputFile::sync() {
  if (const int error = sync_noexcept(); error != 0) return tl::unexpected(IoError::from_errno(error));
  return {};
}

int OutputFile::sync_noexcept() noexcept {
  if (synced_ || slot_ < 0) return 0;
  if (::fsync(file_.get()) != 0) return errno;
  synced_ = true;
  return 0;
}

tl::expected<void, IoError> OutputFile::commit(AfterCommit after) {
  if (auto synced = sync(); !synced) return synced;
  // A failed close can mean lost data.
  if (file_.get() >= 0) {
    if (auto closed = file_.close(); !closed) return closed;
  }
  if (slot_ < 0) {
    if (after == AfterCommit::RunSucceeded) run_succeeded.store(true);
    return {};
  }
  const InterruptDeferral deferral;
  if (::renameat(folder_, slots[static_cast<std::size_t>(slot_)].path, folder_, destination_.c_str()) != 0)
    return tl::unexpected(last_error());
  release_slot(slot_);
  slot_ = -1;
  // A file made in a folder the caller holds open is one of many: the caller syncs the folder
  // once, after the last of them.
  if (folder_ == AT_FDCWD)
    if (auto synced = sync_folder_of(destination_); !synced) return synced;
  if (after == AfterCommit::RunSucceeded) run_succeeded.store(true);
  return {};
}

InterruptDeferral::InterruptDeferral() {
  ensure_interrupt_handlers();
  const sigset_t signals = cleanup_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous_mask_);
  interrupts_deferred.store(true);
}

// A signal pending on this thread is delivered as the mask is restored; one noted by the handler
// on another thread is acted on here.
InterruptDeferral::~InterruptDeferral() {
  interrupts_deferred.store(false);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  if (const int pending = deferred_signal.exchange(0); pending != 0) end_by(pending);
}

void set_interrupt_hook(void (*hook)() noexcept) { interrupt_hook.store(hook); }

// A file system that cannot sync a folder says EINVAL; there is nothing more to do there.
tl::expected<void, IoError> sync_folder(int folder) {
  if (::fsync(folder) != 0 && errno != EINVAL) return tl::unexpected(last_error());
  return {};
}

void abandon_outputs() noexcept {
  for (Slot& slot : slots)
    if (slot.state.load() == kArmed) ::unlinkat(slot.folder, slot.path, 0);
  if (auto hook = interrupt_hook.load()) hook();
}

}  // namespace velmora_common
