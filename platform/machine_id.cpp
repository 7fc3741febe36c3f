/*
 * Produces a stable machine identifier and the host name. On Apple platforms the identifier is
 * read from the IOKit registry. Elsewhere the machine-id file is trimmed and keyed through
 * HMAC-SHA256 under a fixed label, and the first 16 bytes of the digest are shaped into UUID text.
 * Tests can replace the file's path, which is kept under a mutex.
 */
#include "platform/machine_id.h"

#include <array>
#include <mutex>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#endif

#include "platform/files.h"

namespace platform::machine {

namespace {

// Changing this label changes every derived identifier, and with it the pairing.
constexpr std::string_view kLabel = "com.harrow.app/platform-uuid/v1";
constexpr const char* kDefaultMachineIdPath = "/etc/machine-id";

std::mutex gMutex;
// Empty means the default path; read and written only under gMutex.
std::filesystem::path gMachineIdPath;

// b must point at 16 or more bytes; only the first 16 are used.
std::string shapeAsUuid(const unsigned char* b) {
  std::array<unsigned char, 16> u{};
  for (std::size_t i = 0; i < 16; ++i) u[i] = b[i];
  // Version 8 (custom) and the RFC variant, so the text is a well-formed UUID.
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x80);
  // The top two bits of byte 8 become binary 10.
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[u[i] >> 4]);
    out.push_back(kDigits[u[i] & 0xf]);
  }
  return out;
}

std::string trimAscii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

#if defined(__APPLE__)
std::optional<std::string> ioPlatformUuid() {
  // Each IOKit object obtained here is released on every path out, including when the property is
  // absent or not a string.
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOPlatformExpertDevice"));
  if (!service) return std::nullopt;
  std::optional<std::string> out;
  CFTypeRef value = IORegistryEntryCreateCFProperty(service, CFSTR("IOPlatformUUID"), kCFAllocatorDefault, 0);
  if (value) {
    if (CFGetTypeID(value) == CFStringGetTypeID()) {
      char buf[128] = {};
      // A value too long for the 128-byte buffer makes the conversion fail, so the result is
      // nullopt instead of a cut id.
      if (CFStringGetCString(static_cast<CFStringRef>(value), buf, sizeof buf, kCFStringEncodingUTF8)) {
        std::string s = trimAscii(buf);
        if (!s.empty()) out = s;
      }
    }
    CFRelease(value);
  }
  IOObjectRelease(service);
  return out;
}
#endif

}  // namespace

std::optional<std::string> platformUuidFromMachineIdFile(const std::filesystem::path& path) {
  auto text = files::read(path);
  if (!text) return std::nullopt;
  std::string id = trimAscii(*text);
  if (id.empty()) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The label is the HMAC key and the trimmed id the message; the length check guarantees
  // shapeAsUuid its 16 bytes.
  if (!HMAC(EVP_sha256(), kLabel.data(), static_cast<int>(kLabel.size()),
            reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac, &len) ||
      len < 16)
    return std::nullopt;
  return shapeAsUuid(mac);
}

void setMachineIdPath(std::filesystem::path path) {
  std::lock_guard lock(gMutex);
  gMachineIdPath = std::move(path);
}

std::optional<std::string> platformUuid() {
#if defined(__APPLE__)
  return ioPlatformUuid();
#else
  std::filesystem::path path;
  {
    std::lock_guard lock(gMutex);
    // The path is copied under the lock and the file read outside it, so file I/O never holds
    // gMutex.
    path = gMachineIdPath.empty() ? std::filesystem::path(kDefaultMachineIdPath) : gMachineIdPath;
  }
  return platformUuidFromMachineIdFile(path);
#endif
}

std::string hostName() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps its zeroed last byte as a terminator even when the
  // name is cut without one.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace platform::machine
