// What the files of internal/cloudsetup share and nothing else uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cloudsetup/cloudsetup.h"
#include "lib/json/value.h"

namespace wispen::cloudsetup::detail {

// A member of a provider's JSON answer matched by exact name first, then
// ignoring letter case.
const json::Value* FoldMember(const json::Value& object, std::string_view key);

// The role the Cloud Storage uploader is granted.
inline constexpr std::string_view kGCSUploaderRole = "roles/storage.objectUser";

// The uploader's grants of that role in a bucket's IAM policy.
struct gcsIAMCondition {
  std::string expression;
  std::string title;
};
struct gcsUploaderBindings {
  bool whole_bucket = false;
  std::vector<gcsIAMCondition> conditions;
};
std::vector<std::string> gcsPolicyReadCommand(std::string_view project, std::string_view bucket);
Result<gcsUploaderBindings> readGCSUploaderBindings(const gcloudRunner& gcloud,
                                                    std::string_view project,
                                                    std::string_view bucket,
                                                    std::string_view email);
// Refuses an account that holds the role under another condition than the
// prefix's own: every key of the account would hold both grants.
Status refuseOtherGCSPrefixGrants(std::string_view bucket, std::string_view email,
                                  std::string_view prefix,
                                  const std::vector<gcsIAMCondition>& conditions);

}  // namespace wispen::cloudsetup::detail
