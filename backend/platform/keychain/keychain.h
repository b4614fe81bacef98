// Generic-password items keyed by service and account. Reads never ask the
// user anything; a missing item is told apart from every other failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace keychain {

// "item not found", recognised by identity.
const base::Error& ErrNotFound();

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Replaces the data of an existing item; ErrNotFound() when there is none.
  virtual base::Error Update(std::string_view service, std::string_view account,
                             std::string_view data) = 0;
  // Creates the item (replacing one that appeared meanwhile).
  virtual base::Error Add(std::string_view service, std::string_view account,
                          std::string_view data) = 0;
  // The item's data; ErrNotFound() when there is none.
  virtual base::Result<std::string> Read(std::string_view service, std::string_view account) = 0;
};

// The kernel key store of the calling user: "user" keys in the user's
// persistent keyring (the user keyring where the kernel has none), so items
// outlive the process and are never written to a file. Only the possessor
// and the owning user may see them.
class KernelKeychain final : public Keychain {
 public:
  base::Error Update(std::string_view service, std::string_view account,
                     std::string_view data) override;
  base::Error Add(std::string_view service, std::string_view account,
                  std::string_view data) override;
  base::Result<std::string> Read(std::string_view service, std::string_view account) override;
  // Unlinks the item; no error when there is none.
  base::Error Remove(std::string_view service, std::string_view account);
};

// The key description of an item: "<service>:<account>"; an error for a
// service that is empty or holds ':', or texts with control characters.
base::Result<std::string> ItemDescription(std::string_view service, std::string_view account);

}  // namespace keychain
