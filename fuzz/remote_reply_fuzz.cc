// The remote providers' reading of a reply on arbitrary bytes. The first two bytes pick the
// status (200 when the first is below 128; else 100 to 999 from the other 15 bits), the third
// which of four questions were asked (one bit each), the rest is the reply body, read as OpenRouter and as Cloudflare read it. Every
// failure must be a Remote error for the reply's status or a Wire error with a reason; every
// success a 200 reply answering exactly the asked questions, whose wire form is valid JSON. A
// body that neither provider reads differently (no "result", no "success" false) must give both
// the same answers.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire.h"
#include "json/parse.h"
#include "json/write.h"
#include "remote/cloudflare.h"
#include "remote/exchange.h"
#include "remote/openrouter.h"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "remote reply fuzz: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

hemlat::Question question(std::string name, std::string kind, const char* criteria) {
  hemlat::Question q{std::move(name), std::move(kind), "", std::nullopt, std::nullopt};
  if (criteria != nullptr) q.criteria = *hemlat::json::parse(criteria);
  return q;
}

const std::vector<hemlat::Question>& all_questions() {
  static const std::vector<hemlat::Question> questions = {
      question("on", "noul", nullptr),
      question("pick", "choice", R"(["up","down"])"),
      question("rate", "score", R"(["low","mid","high"])"),
      question("", "noul", R"({"true":"yes"})"),
  };
  return questions;
}

// The answers of a decision in their wire form (keys sorted), for comparing two decisions.
std::string answers_text(hemlat::Decision decision) {
  decision.usage.reset();
  decision.model.clear();
  decision.backend.clear();
  return hemlat::json::write_compact(hemlat::decision_to_wire_json(std::move(decision)));
}

// Checks one provider's reading; returns the decision's answers in wire form, or "" on failure.
std::string check(const hemlat::Result<hemlat::Decision>& got, const hemlat::ProviderReply& reply,
                  const std::vector<hemlat::Question>& questions, std::string_view backend,
                  std::string_view wire_prefix, std::string_view body) {
  if (!got) {
    const hemlat::Error& e = got.error();
    if (e.display().empty()) fail("a failure without a message", body);
    if (e.kind() == hemlat::Error::Kind::Remote) {
      if (e.status() != reply.status && !(backend == "cloudflare" && reply.status == 200))
        fail("a Remote error for another status", body);
    } else if (e.kind() == hemlat::Error::Kind::Wire) {
      if (reply.status != 200) fail("answers read from a reply that is not 200", body);
      if (!e.text().starts_with(wire_prefix) || e.text().size() == wire_prefix.size())
        fail("a Wire error without its reason", e.display());
    } else {
      fail("a failure that is neither Remote nor Wire", e.debug());
    }
    return {};
  }
  const hemlat::Decision& d = *got;
  if (reply.status != 200) fail("a decision from a reply that is not 200", body);
  if (d.backend != backend) fail("a decision of another backend", d.backend);
  if (d.answers.size() != questions.size()) fail("answers that are not one per question", body);
  for (const hemlat::Question& q : questions)
    if (!d.answers.contains(q.name)) fail("an asked question without an answer", q.name);
  const std::string written = answers_text(d);
  if (!simdjson::validate_utf8(written.data(), written.size())) fail("the wire form is not UTF-8", written);
  auto again = hemlat::json::parse(written);
  if (!again || !again->is_object()) fail("the wire form does not read back", written);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t status =
      data[0] < 128 ? 200 : static_cast<std::uint16_t>(100 + ((data[0] - 128) * 256 + data[1]) % 900);
  std::vector<hemlat::Question> questions;
  for (std::size_t i = 0; i < all_questions().size(); ++i)
    if (data[2] & (1u << i)) questions.push_back(all_questions()[i]);
  const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);

  const hemlat::ProviderReply reply = hemlat::read_provider_reply(status, body);
  const std::string openrouter =
      check(hemlat::openrouter_reply_decision(reply, "vendor/model", questions), reply, questions, "openrouter",
            "openrouter response: ", body);
  const std::string cloudflare =
      check(hemlat::cloudflare_reply_decision(reply, "@cf/vendor/model", questions), reply, questions,
            "cloudflare", "cloudflare response: ", body);

  const hemlat::json::Value* success = reply.body.find("success");
  const bool refused_by_success = success != nullptr && success->is_bool() && !success->as_bool();
  if (reply.body.find("result") == nullptr && !refused_by_success && status == 200 && openrouter != cloudflare)
    fail("the providers read the same answers differently", body);
  return 0;
}
