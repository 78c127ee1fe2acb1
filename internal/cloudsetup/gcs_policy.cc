// The uploader's grants in a bucket's IAM policy, read through gcloud: a
// grant on the whole bucket, and grants under conditions.
#include <fmt/core.h>

#include <optional>

#include "internal/cloudsetup/cloudsetup.h"
#include "internal/cloudsetup/cloudsetup_detail.h"
#include "lib/json/value.h"
#include "lib/shell/quote.h"

namespace wispen::cloudsetup::detail {

namespace {

// A text member: absent or null reads as empty; another kind is an error.
Result<std::string> TextMember(const json::Value& object, std::string_view key) {
  const json::Value* v = FoldMember(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return errors::Errorf("{} is not a string", key);
  return v->text();
}

Result<gcsUploaderBindings> DecodeBindings(std::string_view text, std::string_view member) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  gcsUploaderBindings out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return errors::New("the policy is not a JSON object");
  const json::Value* bindings = FoldMember(*doc, "bindings");
  if (bindings == nullptr || bindings->is_null()) return out;
  if (!bindings->is_array()) return errors::New("bindings is not a list");
  for (const json::Value& b : bindings->items()) {
    if (b.is_null()) continue;
    if (!b.is_object()) return errors::New("a binding is not an object");
    auto role = TextMember(b, "role");
    if (!role) return role.error();
    bool holds = false;
    if (const json::Value* members = FoldMember(b, "members"); members && !members->is_null()) {
      if (!members->is_array()) return errors::New("members is not a list");
      for (const json::Value& m : members->items()) {
        if (!m.is_string() && !m.is_null()) return errors::New("a member is not a string");
        if (m.is_string() && m.text() == member) holds = true;
      }
    }
    const json::Value* cond = FoldMember(b, "condition");
    std::optional<gcsIAMCondition> condition;
    if (cond != nullptr && !cond->is_null()) {
      if (!cond->is_object()) return errors::New("condition is not an object");
      auto expression = TextMember(*cond, "expression");
      if (!expression) return expression.error();
      auto title = TextMember(*cond, "title");
      if (!title) return title.error();
      condition = gcsIAMCondition{*expression, *title};
    }
    if (*role != kGCSUploaderRole || !holds) continue;
    if (condition) {
      out.conditions.push_back(std::move(*condition));
    } else {
      out.whole_bucket = true;
    }
  }
  return out;
}

}  // namespace

Result<gcsUploaderBindings> readGCSUploaderBindings(const gcloudRunner& gcloud,
                                                    std::string_view project,
                                                    std::string_view bucket,
                                                    std::string_view email) {
  const auto read = gcsPolicyReadCommand(project, bucket);
  providerRun r = gcloud.run(read);
  if (!r.status) return providerFailure(read, r.status.error(), r.output + r.error_output);
  auto decoded = DecodeBindings(r.output, fmt::format("serviceAccount:{}", email));
  if (!decoded) {
    return errors::Errorf("could not read the IAM policy of gs://{} from {}: {}", bucket,
                          shell::shellCommand(read), decoded.error().Message());
  }
  return decoded;
}

Status refuseOtherGCSPrefixGrants(std::string_view bucket, std::string_view email,
                                  std::string_view prefix,
                                  const std::vector<gcsIAMCondition>& conditions) {
  const std::string own = gcsPrefixConditionExpression(bucket, prefix);
  for (const gcsIAMCondition& c : conditions) {
    if (c.expression == own) continue;
    return errors::Errorf(
        "{} already holds roles/storage.objectUser on gs://{} under another condition ({}: {}), "
        "and every key of the account holds both grants; pass a separate --service-account for "
        "prefix {}, or remove the other grant first",
        email, bucket, c.title, c.expression, prefix);
  }
  return {};
}

}  // namespace wispen::cloudsetup::detail
