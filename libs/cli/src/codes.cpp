#include "velmora/cli/codes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>

namespace velmora_cli {

namespace {

constexpr std::uint32_t kMotionKinematicsType = 0xFFFFFF01;

// Codes the system itself names, then the game's customary names for the other portal types.
// Codes whose resource is not known here stay unnamed rather than guessed.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 44> kTypeNames{{
    {0, "Unknown"},           {1, "GfxObj"},           {2, "SetupModel"},         {3, "Animation"},
    {4, "Palette"},           {5, "SurfaceTexture"},   {6, "Texture"},            {8, "Surface"},
    {9, "MotionTable"},       {10, "Wave"},            {13, "PortalEnvCell"},     {14, "Table"},
    {15, "PaletteSet"},       {16, "Clothing"},        {17, "DegradeInfo"},       {18, "Scene"},
    {19, "Region"},           {20, "KeyMap"},          {21, "RenderTexture"},     {22, "RenderMaterial"},
    {23, "MaterialModifier"}, {24, "MaterialInstance"}, {25, "RenderMesh"},       {32, "SoundTable"},
    {33, "UiLayout"},         {34, "EnumMapper"},      {35, "StringTable"},       {37, "DidMapper"},
    {38, "ActionMap"},        {39, "DualDidMapper"},   {48, "CombatTable"},       {49, "String"},
    {50, "ParticleEmitter"},  {51, "PhysicsScript"},   {52, "PhysicsScriptTable"}, {57, "MasterProperty"},
    {64, "Font"},             {65, "StringState"},     {120, "DbProperties"},     {253, "EnvCell"},
    {254, "CellLandblock"},   {255, "CellLandblockInfo"}, {0xFE01, "ReservedId"}, {kMotionKinematicsType, "MotionKinematics"},
}};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text, int base) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool has_hex_prefix(std::string_view text) { return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

std::optional<std::uint32_t> parse_id(std::string_view text) {
  if (has_hex_prefix(text)) text.remove_prefix(2);
  if (text.size() > 8) return std::nullopt;
  return parse_u32(text, 16);
}

std::string_view file_type_name(std::uint32_t code) {
  for (const auto& [known, name] : kTypeNames)
    if (known == code) return name;
  return {};
}

std::string file_type_label(std::uint32_t code) {
  const std::string_view name = file_type_name(code);
  return name.empty() ? std::to_string(code) : std::string(name);
}

std::optional<std::uint32_t> parse_file_type(std::string_view text) {
  if (has_hex_prefix(text)) return parse_u32(text.substr(2), 16);
  if (auto code = parse_u32(text, 10)) return code;
  for (const auto& [code, name] : kTypeNames)
    if (iequals(name, text)) return code;
  return std::nullopt;
}

}  // namespace velmora_cli
