#include "platform/keychain/keychain.h"

#include <keyutils.h>
#include <string.h>

#include <cerrno>
#include <cstdlib>

namespace keychain {

namespace {

constexpr const char* kKeyType = "user";
// The kernel's limit for a "user" key's payload.
constexpr std::size_t kMaxData = 32767;

bool HasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// The keyring that holds the items, linked to this process so that it is
// possessed (hence readable and writable without any prompt).
base::Result<key_serial_t> ItemRing() {
  long ring = ::keyctl_get_persistent(-1, KEY_SPEC_PROCESS_KEYRING);
  if (ring >= 0) return static_cast<key_serial_t>(ring);
  if (errno == EOPNOTSUPP || errno == ENOSYS) return KEY_SPEC_USER_KEYRING;
  return base::Errno(errno, "keyctl get persistent keyring");
}

bool Missing(int err) { return err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED; }

// The item's key id, ErrNotFound() when there is none.
base::Result<key_serial_t> Find(key_serial_t ring, const std::string& desc) {
  long id = ::keyctl_search(ring, kKeyType, desc.c_str(), 0);
  if (id >= 0) return static_cast<key_serial_t>(id);
  if (Missing(errno)) return ErrNotFound();
  return base::Errno(errno, "keyctl search");
}

struct Located {
  key_serial_t ring = 0;
  std::string desc;
};

base::Result<Located> Locate(std::string_view service, std::string_view account) {
  auto desc = ItemDescription(service, account);
  if (!desc.Ok()) return desc.Error();
  auto ring = ItemRing();
  if (!ring.Ok()) return ring.Error();
  return Located{*ring, std::move(*desc)};
}

base::Error CheckData(std::string_view data) {
  if (data.size() > kMaxData) return base::Error::New("keychain item data is too long");
  return {};
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error kErr = base::Error::New("item not found");
  return kErr;
}

base::Result<std::string> ItemDescription(std::string_view service, std::string_view account) {
  if (service.empty() || service.find(':') != std::string_view::npos || HasControl(service) ||
      HasControl(account))
    return base::Error::New("invalid keychain item name");
  std::string desc(service);
  desc += ':';
  desc += account;
  return desc;
}

base::Error KernelKeychain::Update(std::string_view service, std::string_view account,
                                   std::string_view data) {
  if (auto err = CheckData(data); !err.Ok()) return err;
  auto at = Locate(service, account);
  if (!at.Ok()) return at.Error();
  auto id = Find(at->ring, at->desc);
  if (!id.Ok()) return id.Error();
  if (::keyctl_update(*id, data.data(), data.size()) != 0)
    return Missing(errno) ? ErrNotFound() : base::Errno(errno, "keyctl update");
  return {};
}

base::Error KernelKeychain::Add(std::string_view service, std::string_view account,
                                std::string_view data) {
  if (auto err = CheckData(data); !err.Ok()) return err;
  auto at = Locate(service, account);
  if (!at.Ok()) return at.Error();
  key_serial_t id = ::add_key(kKeyType, at->desc.c_str(), data.data(), data.size(), at->ring);
  if (id < 0) return base::Errno(errno, "add_key");
  // The possessor may do everything, the owning user only look and read;
  // group and others nothing.
  const key_perm_t perm = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH;
  if (::keyctl_setperm(id, perm) != 0) return base::Errno(errno, "keyctl setperm");
  return {};
}

base::Result<std::string> KernelKeychain::Read(std::string_view service, std::string_view account) {
  auto at = Locate(service, account);
  if (!at.Ok()) return at.Error();
  auto id = Find(at->ring, at->desc);
  if (!id.Ok()) return id.Error();
  void* buf = nullptr;
  long n = ::keyctl_read_alloc(*id, &buf);
  if (n < 0) return Missing(errno) ? ErrNotFound() : base::Errno(errno, "keyctl read");
  std::string data(static_cast<const char*>(buf), static_cast<std::size_t>(n));
  // The secret does not linger in freed memory.
  ::explicit_bzero(buf, static_cast<std::size_t>(n));
  std::free(buf);
  return data;
}

base::Error KernelKeychain::Remove(std::string_view service, std::string_view account) {
  auto at = Locate(service, account);
  if (!at.Ok()) return at.Error();
  auto id = Find(at->ring, at->desc);
  if (!id.Ok()) return id.Error().Is(ErrNotFound()) ? base::Error{} : id.Error();
  if (::keyctl_unlink(*id, at->ring) != 0 && !Missing(errno))
    return base::Errno(errno, "keyctl unlink");
  return {};
}

}  // namespace keychain
