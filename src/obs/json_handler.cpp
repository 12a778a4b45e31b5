/*
 * Turns records into JSON text and writes them as lines. Bound attributes are encoded once, when a
 * handler is derived, into a prefix that Handle pastes between the message and the call's
 * attributes. The comma and open-group state is copied along with that prefix, so a derived
 * handler continues exactly where its parent's text stopped.
 */
#include "obs/json_handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/time_text.h"

namespace obs {
namespace {

void AppendAttr(std::string& out, const Attr& a, bool& group_empty) {
  if (!group_empty) out += ',';
  group_empty = false;
  core::AppendJSONString(out, a.Key);
  out += ':';
  if (!core::AppendJSONValue(out, a.Value)) {
    core::AppendJSONString(out, a.Value.Text());  // NaN and the like, as text
  }
}

}  // namespace

core::Result<void> FdOutput::WriteLine(std::string_view line) {
  core::MutexLock lock(mu_);
  // A write may take only part of the line, so the loop sends the rest. The lock spans the whole
  // loop, or another thread's line could land in the middle.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Errorf("write log line: {}", std::strerror(errno)));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

std::shared_ptr<LineOutput> StderrOutput() {
  // Never deleted, so code that still logs during process exit finds it alive. Sharing one object
  // also means sharing one lock.
  static auto* out = new std::shared_ptr<LineOutput>(std::make_shared<FdOutput>(STDERR_FILENO));
  return *out;
}

JSONLineHandler::JSONLineHandler(Level min_level, std::shared_ptr<LineOutput> out)
    : min_level_(min_level), out_(std::move(out)) {}

core::Result<void> JSONLineHandler::Handle(const Record& record) {
  std::string line;
  line.reserve(160 + prefix_.size());
  line += "{\"time\":";
  core::AppendJSONString(line, core::FormatRFC3339Local(record.Time));
  line += ",\"level\":\"";
  line += LevelName(record.Level);
  line += "\",\"msg\":";
  core::AppendJSONString(line, record.Msg);
  line += prefix_;
  // A local copy: the handler's own flag describes prefix_, which the next record starts from
  // again.
  bool group_empty = group_empty_;
  for (const Attr& a : record.Attrs) AppendAttr(line, a, group_empty);
  // Closes the groups left open in prefix_; with two open, the line ends in "}}" plus the record's
  // own brace.
  line.append(static_cast<size_t>(open_groups_), '}');
  line += "}\n";
  return out_->WriteLine(line);
}

std::shared_ptr<LogHandler> JSONLineHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JSONLineHandler>(*this);
  for (const Attr& a : attrs) AppendAttr(h->prefix_, a, h->group_empty_);
  return h;
}

std::shared_ptr<LogHandler> JSONLineHandler::WithGroup(std::string_view name) const {
  // An empty name opens no group, so later attributes stay at the current level.
  if (name.empty()) return std::make_shared<JSONLineHandler>(*this);
  auto h = std::make_shared<JSONLineHandler>(*this);
  // On a fresh handler, "req" makes the prefix ,"req":{ and the flag then keeps a comma from
  // following the brace.
  if (!h->group_empty_) h->prefix_ += ',';
  core::AppendJSONString(h->prefix_, name);
  h->prefix_ += ":{";
  h->open_groups_++;
  h->group_empty_ = true;
  return h;
}

}  // namespace obs
