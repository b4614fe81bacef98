// Requirement texts. Property: an accepted text is exactly the text that its
// parts build, and a signature made of those parts satisfies it.
#include "fuzz/check.h"
#include "platform/codesign/requirement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Bytes(data, size);
  base::Result<codesign::Requirement> req = codesign::ParseRequirement(text);
  if (!req.Ok()) return 0;
  std::string built = codesign::RequirementText(req->identifier, req->team);
  if (req->version) built += codesign::VersionClause(*req->version);
  fuzz::Check(built == text, "an accepted requirement is the text its parts build");
  codesign::Signature sig{req->identifier, req->team, req->version.value_or("1.0")};
  fuzz::Check(codesign::Satisfies(sig, *req).Ok(), "its own parts satisfy it");
  sig.team += "X";
  fuzz::Check(!codesign::Satisfies(sig, *req).Ok(), "another team does not");
  return 0;
}
