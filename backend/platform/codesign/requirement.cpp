#include "platform/codesign/requirement.h"

#include "base/ascii.h"
#include "platform/codesign/signature.h"

namespace codesign {

namespace {

constexpr std::string_view kIdentifierHead = "identifier \"";
constexpr std::string_view kTeamHead =
    "\" and anchor apple generic and certificate leaf[subject.OU] = \"";
constexpr std::string_view kVersionHead = "\" and info[CFBundleVersion] = \"";

bool ValidIdentifier(std::string_view s) { return !s.empty() && base::AsciiAlnumOr(s, "._-"); }

bool ValidVersion(std::string_view s) { return !s.empty() && base::AsciiAlnumOr(s, ".+-"); }

// Takes `head` off the front of `text`, then the value up to the next quote.
bool Take(std::string_view& text, std::string_view head, std::string_view& value) {
  if (text.substr(0, head.size()) != head) return false;
  text.remove_prefix(head.size());
  std::size_t quote = text.find('"');
  if (quote == std::string_view::npos) return false;
  value = text.substr(0, quote);
  text.remove_prefix(quote);
  return true;
}

base::Error Invalid() { return base::Error::New("invalid code requirement"); }

}  // namespace

std::string RequirementText(std::string_view identifier, std::string_view team) {
  std::string out(kIdentifierHead);
  out += identifier;
  out += kTeamHead;
  out += team;
  out += '"';
  return out;
}

std::string VersionClause(std::string_view version) {
  std::string out = " and info[CFBundleVersion] = \"";
  out += version;
  out += '"';
  return out;
}

base::Result<Requirement> ParseRequirement(std::string_view text) {
  Requirement req;
  std::string_view id, team, version;
  if (!Take(text, kIdentifierHead, id) || !Take(text, kTeamHead, team)) return Invalid();
  if (text.size() > 1) {
    if (!Take(text, kVersionHead, version)) return Invalid();
    req.version = std::string(version);
  }
  if (text != "\"") return Invalid();
  if (!ValidIdentifier(id) || !IsTeamIdentifier(team) || (req.version && !ValidVersion(version)))
    return Invalid();
  req.identifier = std::string(id);
  req.team = std::string(team);
  return req;
}

base::Error Satisfies(const Signature& sig, const Requirement& req) {
  if (sig.identifier != req.identifier)
    return base::Error::New("signing identifier does not match");
  if (sig.team != req.team) return base::Error::New("signing team does not match");
  if (req.version && sig.version != *req.version)
    return base::Error::New("signed version does not match");
  return {};
}

base::Error CheckProcess(pid_t pid, std::uint32_t uid, std::uint64_t start,
                         const Requirement& req) {
  auto sig = ReadProcessSignature(pid, uid, start);
  if (!sig.Ok()) return base::Wrap("code signature: ", sig.Error());
  return Satisfies(*sig, req);
}

}  // namespace codesign
