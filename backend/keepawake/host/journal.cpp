/*
 * Keeps at most one lease on disk as JSON and loads it only if the directory and the file pass
 * checks on type, mode, owner and ACL. OpenJournal has to come first: it yields a DiskJournal that
 * holds a handle to the checked directory. Load reads through that handle, checks the file both
 * before and after opening it, and passes the bytes to DecodeJournal, which parses and then
 * validates. Save encodes, confirms that the path still leads to the held directory, and then
 * replaces the file by path.
 */
#include "keepawake/host/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/procfs.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/filelock/filelock.h"
#include "keepawake/engine/pause_plan.h"
#include "keepawake/host/probes.h"
#include "keepawake/protocol/records_json.h"

namespace keepawake::host {

namespace {

constexpr const char* kFileName = "lease.json";
constexpr std::int64_t kVersion = 1;

base::Error Code(std::string_view code) { return CodeError(code); }

// An inode number is unique only within its device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The mode must be exactly 0700: 0755 fails, and so does the stricter 0500. Given an lstat result,
// a symbolic link fails S_ISDIR even if its target would pass.
bool TrustedDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 && journalOwned(st);
}

// Exact again: a read-only 0400 file is refused just like 0644.
bool TrustedFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 && journalOwned(st);
}

// The defaults stand for absent keys: version 0 is not accepted later on, and an unset lease reads
// as none.
struct journalRecord {
  std::int64_t version = 0;
  std::optional<engine::Lease> lease;
};

// Any valid JSON object; unknown keys are ignored, a key matches its field
// exactly or without regard to letter case.
base::Result<journalRecord> DecodeRecord(std::string_view bytes) {
  // The `false` turns a parse exception into a discarded value. The ordered type keeps document
  // order, so when both `version` and `Version` occur, the later one wins in the loop below.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return base::Error::New("decode journal: json: malformed text");
  if (!doc.is_object()) return base::Error::New("decode journal: json: value is not an object");
  journalRecord rec;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const auto& value = it.value();
    if (key == "version" || base::EqualsIgnoringAsciiCase(key, "version")) {
      // A null version leaves the value set by an earlier spelling of the key, whereas a null
      // lease below clears it.
      if (value.is_null()) continue;
      if (!value.is_number_integer())
        return base::Error::New("decode journal: json: field version: value is not an integer");
      // Only 1 matters; a value beyond 64 bits is some other version.
      rec.version = value.is_number_unsigned() && value.get<std::uint64_t>() > 1
                        ? 2
                        : value.get<std::int64_t>();
    } else if (key == "lease" || base::EqualsIgnoringAsciiCase(key, "lease")) {
      if (value.is_null()) {
        rec.lease.reset();
        continue;
      }
      base::Result<engine::Lease> lease = FromJson<engine::Lease>(value);
      if (!lease.Ok()) return base::Wrap("decode journal: ", lease.Error());
      rec.lease = std::move(lease).Value();
    }
  }
  return rec;
}

// Started 1700000000 with Deadline 1700003600 spans 3600 seconds and passes. With Started at the
// int64 minimum and Deadline 100, a signed difference would overflow; the unsigned one is 2^63 +
// 100 and is refused.
bool ValidLease(const engine::Lease& l) {
  return l.ID.size() == 32 && !l.Boot.empty() && l.Peer.UID != 0 && l.Peer.PID >= 2 &&
         l.Peer.Start != 0 && l.Started < l.Deadline &&
         // Written so that it cannot overflow: Started < Deadline here.
         static_cast<std::uint64_t>(l.Deadline) - static_cast<std::uint64_t>(l.Started) <=
             static_cast<std::uint64_t>(kMaxLeaseSeconds) &&
         l.Frozen.size() <= engine::kMaxFrozen;
}

// Matching the owner's uid also keeps root's processes out, since ValidLease has by then refused a
// peer with uid 0.
bool ValidFrozen(const Process& p, const engine::Peer& owner) {
  return p.PID >= 2 && p.UID == owner.UID && p.Start != 0 && !engine::ProtectedBundle(p.Bundle);
}

}  // namespace

bool journalOwned(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool journalPrivateACL(int fd) { return PrivateAcl(fd); }

base::Result<std::unique_ptr<DiskJournal>> OpenJournal(const std::string& dir) {
  if (!base::path::IsAbs(dir)) return Code("journal-path-not-absolute");
  // An existing entry is no error here; the checks below judge it just as they judge a new
  // directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Errno(errno, "mkdir", dir);
  base::Result<std::string> canonical = filelock::CanonicalDirectory(dir);
  if (!canonical.Ok()) return canonical.Error();

  // This looks at the path as given, not the canonical one, so a link as its last component is
  // refused rather than resolved away.
  struct stat given {};
  if (::lstat(dir.c_str(), &given) != 0) return base::Errno(errno, "lstat", dir);
  if (!TrustedDirectory(given)) return Code("journal-directory-untrusted");

  base::UniqueFd root(::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return base::Errno(errno, "open", *canonical);
  // The handle must be the directory just checked, not one swapped in since.
  struct stat opened {};
  if (::fstat(root.Get(), &opened) != 0) return base::Errno(errno, "fstat", *canonical);
  if (!SameFile(opened, given) || !TrustedDirectory(opened))
    return Code("journal-directory-untrusted");

  base::UniqueFd self(::openat(root.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.Valid()) return base::Errno(errno, "open", *canonical);
  bool priv = journalPrivateACL(self.Get());
  self.Reset();
  if (!priv) return Code("journal-directory-acl-untrusted");

  // The constructor is private and open to this friend alone, so std::make_unique could not call
  // it.
  return std::unique_ptr<DiskJournal>(
      new DiskJournal(std::move(root), base::path::Join(*canonical, kFileName)));
}

base::Result<std::optional<engine::Lease>> DiskJournal::Load() {
  if (!root_.Valid()) return Code("journal-closed");
  struct stat st {};
  // Only a missing file counts as "no lease". Other failures are reported, so a journal that
  // cannot be examined is not mistaken for an empty one.
  if (::fstatat(root_.Get(), kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<engine::Lease>{};
    return base::Errno(errno, "lstat", path_);
  }
  if (!TrustedFile(st)) return Code("journal-file-untrusted");

  // O_NONBLOCK: a fifo swapped in after the check must not hang the daemon.
  base::UniqueFd fd(
      ::openat(root_.Get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return base::Errno(errno, "open", path_);
  struct stat opened {};
  if (::fstat(fd.Get(), &opened) != 0) return base::Errno(errno, "fstat", path_);
  // Ties the open descriptor to the object checked by name above. From here on the bytes come from
  // this descriptor, so a later rename cannot substitute another file.
  if (!SameFile(opened, st) || !TrustedFile(opened)) return Code("journal-file-untrusted");
  if (!journalPrivateACL(fd.Get())) return Code("journal-file-acl-untrusted");

  // Asks for one byte more than allowed: a file of exactly 262144 bytes passes, and a longer one
  // shows itself without being read whole.
  base::Result<std::string> bytes = base::ReadAllFd(fd.Get(), kMaxJournalBytes + 1, path_);
  if (!bytes.Ok()) return bytes.Error();
  if (bytes->size() > kMaxJournalBytes) return Code("journal-too-large");

  return DecodeJournal(*bytes);
}

base::Error DiskJournal::Save(const std::optional<engine::Lease>& lease) {
  if (!root_.Valid()) return Code("journal-closed");
  // Encoding first means that an oversized record fails before the disk is touched.
  base::Result<std::string> data = EncodeJournal(lease);
  if (!data.Ok()) return data.Error();

  std::string dir = base::path::Dir(path_);
  base::UniqueFd self(::openat(root_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.Valid()) return base::Errno(errno, "open", dir);
  struct stat opened {};
  if (::fstat(self.Get(), &opened) != 0) return base::Errno(errno, "fstat", dir);
  struct stat now {};
  // AtomicWrite below gets a path, not the handle, so the path must still name the held directory.
  // Because of lstat, a symbolic link fails even if it leads back there.
  if (::lstat(dir.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || !SameFile(now, opened))
    return Code("journal-directory-changed");

  atomicfile::WriteOptions opts;
  // The mode that TrustedFile demands at the next Load.
  opts.Perm = 0600;
  opts.Unique = true;
  opts.Sync = true;
  return atomicfile::AtomicWrite(path_, *data, opts);
}

base::Result<std::optional<engine::Lease>> DecodeJournal(std::string_view bytes) {
  if (bytes.size() > kMaxJournalBytes) return Code("journal-too-large");
  base::Result<journalRecord> rec = DecodeRecord(bytes);
  if (!rec.Ok()) return rec.Error();
  // Comes before the lease rules, so a version 2 record with a blank lease reports its version,
  // not its lease. A missing version is still 0 and ends here too.
  if (rec->version != kVersion) return Code("journal-version-unsupported");
  if (!rec->lease) return std::optional<engine::Lease>{};
  const engine::Lease& lease = *rec->lease;
  if (!ValidLease(lease)) return Code("journal-lease-invalid");
  if (base::Error err = lease.Config.Validate(); !err.Ok()) return err;
  for (const Process& p : lease.Frozen)
    if (!ValidFrozen(p, lease.Peer)) return Code("journal-process-invalid");
  return std::move(rec->lease);
}

// Checks the size alone. The lease rules are applied on decoding, so an invalid lease encodes
// without error and is refused when read back.
base::Result<std::string> EncodeJournal(const std::optional<engine::Lease>& lease) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(kVersion);
  w.Key("lease");
  if (lease)
    WriteJson(w, *lease);
  else
    w.Null();
  w.EndObject();
  std::string data = w.Take();
  if (data.size() > kMaxJournalBytes) return Code("journal-too-large");
  return data;
}

base::Error DiskJournal::Close() {
  return root_.Close(path_.empty() ? "" : base::path::Dir(path_));
}

}  // namespace keepawake::host
