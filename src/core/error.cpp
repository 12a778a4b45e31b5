/*
 * Links errors into a chain through their causes: Wrap adds an outer context, Message joins the
 * texts from the outermost inwards, and Is searches the links for an identity.
 */
#include "core/error.h"

namespace core {

Error::Error(std::string text)
    : rep_(std::make_shared<Rep>(Rep{std::move(text), nullptr, nullptr, {}})) {}

Error Error::Fixed(std::string text) {
  auto rep = std::make_shared<Rep>(Rep{std::move(text), nullptr, nullptr, {}});
  rep->Identity = rep.get();  // unique for the life of the process
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

std::string Error::Message() const {
  std::string out = rep_->Text;
  for (const Error* c = Cause(); c != nullptr; c = c->Cause()) {
    // Skipping empty texts avoids a doubled separator.
    if (c->rep_->Text.empty()) continue;
    if (!out.empty()) out += ": ";
    out += c->rep_->Text;
  }
  return out;
}

Error Wrap(Error cause, std::string context) {
  return Error(std::make_shared<Error::Rep>(Error::Rep{
      std::move(context), std::make_shared<const Error>(std::move(cause)), nullptr, {}}));
}

bool Is(const Error& err, const Error& target) {
  const void* want = target.rep_->Identity;
  // Errors made from plain text have a null identity; without this check any two would match.
  if (want == nullptr) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->rep_->Identity == want) return true;
  }
  return false;
}

}  // namespace core
