// The lease journal: lease.json in a private state directory, trusted only
// when the directory and the file are demonstrably the daemon's own.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"
#include "keepawake/engine/host.h"
#include "keepawake/engine/types.h"

namespace keepawake::host {

inline constexpr std::size_t kMaxJournalBytes = 262144;

class DiskJournal final : public engine::Journal {
 public:
  // The persisted lease; none when there is no file or it holds null.
  base::Result<std::optional<engine::Lease>> Load() override;
  // Publishes the whole record atomically and durably. A PublishedError
  // (atomicfile::IsPublished) means the new record is in place.
  base::Error Save(const std::optional<engine::Lease>& lease) override;
  // Closes the directory handle; later Load and Save fail.
  base::Error Close();

  // The canonical state directory joined with "lease.json".
  const std::string& Path() const { return path_; }

 private:
  DiskJournal(base::UniqueFd root, std::string path)
      : root_(std::move(root)), path_(std::move(path)) {}
  friend base::Result<std::unique_ptr<DiskJournal>> OpenJournal(const std::string&);

  base::UniqueFd root_;  // the opened state directory; reads go through it
  std::string path_;
};

// Creates the directory (0700) when missing and checks that it is a real,
// private, owned directory without ACL entries.
base::Result<std::unique_ptr<DiskJournal>> OpenJournal(const std::string& dir);

// The record's bytes and back, without the file: what Load accepts once the
// file is trusted and read (at most kMaxJournalBytes), and what Save writes.
base::Result<std::optional<engine::Lease>> DecodeJournal(std::string_view bytes);
base::Result<std::string> EncodeJournal(const std::optional<engine::Lease>& lease);

// Building blocks of the trust checks.
bool journalOwned(const struct stat& st);
// The open object carries no extended ACL entries.
bool journalPrivateACL(int fd);

}  // namespace keepawake::host
