#include "support/ai_paired_link.h"

#include <thread>

#include "base/crypto.h"
#include "support/wait.h"

namespace qv::testing {

PairedLink::PairedLink(const std::filesystem::path& folder, std::shared_ptr<developerService> dev,
                       aiConnectionOptions options)
    : peer_(folder), trust_("SSL_CERT_FILE", peer_.caFile()), dev_(std::move(dev)) {
  if (!peer_.ready()) {
    error_ = peer_.error();
    return;
  }
  // The pairing reply is handed over before the link connects, since nothing here sends one later.
  Event accepted = {{"type", "pair.accepted"}, {"resumeToken", "tok-1"},
                    {"project", {{"name", "Demo"}, {"id", projectId}}}};
  if (!peer_.command({{"cmd", "set"}, {"auto", accepted}, {"quiet", false}})) {
    error_ = "the stand-in took no command";
    return;
  }
  options.endpoint = aiDeviceEndpoint(peer_.host());
  options.retryDelay = std::chrono::milliseconds(300);
  options.hostName = [] { return std::optional<std::string>("test-host"); };
  link_ = newAIConnection((folder / "ai_connection.json").string(), dev_, std::move(options));
  // The callback holds the link weakly: a strong pointer stored in the service would keep the link
  // alive for as long as the callback stays set.
  dev_->onLog = [weak = std::weak_ptr<aiConnection>(link_)](const std::string& p, std::span<const std::string> lines) {
    if (auto l = weak.lock()) l->sendProjectLog(p, lines);
  };
  if (auto st = link_->connect("123456"); !st) {
    error_ = st.error().message();
    return;
  }
  if (!eventually([&] { return link_->status().connected; }, std::chrono::seconds(30))) error_ = "never paired";
}

PairedLink::~PairedLink() {
  if (!link_) return;
  // The service is shared and may outlive this object, so its callback goes first; then the link
  // is closed and its threads waited for before the session is closed under the engine's mutex.
  dev_->onLog = nullptr;
  link_->close();
  link_->waitThreads(std::chrono::seconds(60));
  std::lock_guard lock(link_->syncEngine->mu);
  link_->syncEngine->closeSession();
}

std::string PairedLink::localName() const {
  std::string input = aiDeviceEndpoint(peer_.host());
  // The zero byte keeps the two parts apart, so "a" with "bc" and "ab" with "c" hash differently.
  // It needs push_back, as appending the literal "\0" would add nothing.
  input.push_back('\0');
  input += projectId;
  return "ai_" + crypto::sha256Hex(input).substr(0, 32);
}

PairedLink::Event PairedLink::request(const std::string& method, Event params, std::chrono::milliseconds bound) {
  const std::string id = "t" + std::to_string(++next_);
  params["projectId"] = projectId;
  // Taken before the command is sent, so an answer that arrives before the wait begins is still
  // found.
  size_t from = peer_.size();
  if (!peer_.command({{"cmd", "request"}, {"id", id}, {"method", method}, {"params", params}})) return nullptr;
  auto r = peer_.waitFor([&](const Event& e) {
    if (e.value("event", "") != "message") return false;
    auto b = AIStandIn::body(e);
    return b.is_object() && b.value("type", "") == "rpc.response" && b.value("id", "") == id;
  }, from, bound);
  return r ? AIStandIn::body(*r) : Event(nullptr);
}

PairedLink::Event PairedLink::result(const Event& answer) {
  if (!answer.is_object() || !answer.value("ok", false)) return nullptr;
  return answer["result"];
}

std::string PairedLink::failure(const Event& answer) {
  if (!answer.is_object() || answer.value("ok", true)) return "";
  return answer["error"].value("message", "");
}

std::vector<std::string> PairedLink::logLines() {
  std::vector<std::string> out;
  for (const auto& e : peer_.all(AIStandIn::event("message"))) {
    auto b = AIStandIn::body(e);
    if (b.is_object() && b.value("event", "") == "project.log") out.push_back(b["data"].value("message", ""));
  }
  return out;
}

PairedLink::Event PairedLink::waitTask(const std::string& taskId, std::chrono::milliseconds bound) {
  Event last;
  // A failed or missing answer makes last null and ends the polling too. When the bound runs out,
  // last still says "running", so callers must look at the state.
  eventually([&] {
    last = result(request("project.task", {{"taskId", taskId}}));
    return !last.is_object() || last.value("state", "") != "running";
  }, bound);
  return last;
}

}  // namespace qv::testing
