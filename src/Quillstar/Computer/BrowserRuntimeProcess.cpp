/*
 * Turns awaited calls into lines written to one child process and matches the lines that come back
 * to the calls waiting for them. request() starts the child if needed, files a resolver in
 * pending_ and writes the payload; onOutput() cuts the child's bytes into lines, and handleLine()
 * settles the resolver whose id a line carries. Reply, failed write, time-out, cancellation and
 * failAll() each take the entry out of pending_, so the first of them ends the wait and later ones
 * find nothing. Callbacks hold a weak pointer, and the child's handlers also their launch's
 * generation, which makes late events harmless.
 */
#include "Quillstar/Computer/BrowserRuntimeProcess.h"

#include <cmath>

#include "Platform/Platform.h"
#include "Support/Crypto.h"
#include "Support/Paths.h"

namespace quillstar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

BrowserRuntimeError runtimeError(const char* code, std::string text) { return BrowserRuntimeError(code, std::move(text)); }

// Symbolic links are followed, so a link to a regular file passes. One execute bit of owner, group
// or others is enough; whether this user may run the file shows only at spawn.
bool isExecutableFile(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    return (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
           fs::perms::none;
}

bool isDriverStage(const std::string& stage) {
    return stage == "cua_startup" || stage == "cua_capture" || stage == "cua_dispatch" || stage == "cua_readback";
}

}  // namespace

BrowserRuntimeProcess::BrowserRuntimeProcess(LocationProvider locations)
    : locationProvider_(std::move(locations)), generation_(makeUuid()) {}

BrowserRuntimeProcess::~BrowserRuntimeProcess() {
    // Comes first, so that time-outs, cancel hooks and child handlers still queued get null
    // instead of an object being destroyed.
    weakFactory_.invalidate();
    // Closing our ends stops the events; the child itself is not ended here.
    process_.reset();
    failAll(runtimeError("BROWSER_RUNTIME_STOPPED", "浏览器自动化已停止"));
}

std::optional<BrowserRuntimeProcess::Locations> BrowserRuntimeProcess::locations() const {
    if (locationProvider_) return locationProvider_();
    if (!Platform::isInstalled() || !Platform::current().bundle) return std::nullopt;
    auto resources = Platform::current().bundle->resourcesPath();
    if (resources.empty()) return std::nullopt;
    // The installed bundle keeps its helpers beside its resources, in the same folder.
    return Locations{resources, resources};
}

fs::path BrowserRuntimeProcess::profileDirectoryForAccount(std::string_view accountId) {
    std::string hex;
    // Hashing keeps characters such as "/" in an account id out of the path, while the same id
    // still gives the same folder.
    for (const auto& digit : hexDigits(sha256(accountId))) hex += digit;
    return paths::dataHome() / "Fernhill" / "browser" / "accounts" / hex;
}

std::optional<BrowserRuntimeError> BrowserRuntimeProcess::start() {
    if (process_ && process_->isRunning()) return std::nullopt;
    // Changed before the checks below, so events of the previous child are dropped even when this
    // launch fails.
    generation_ = makeUuid();

    auto where = locations();
    if (!where)
        return runtimeError("BROWSER_RUNTIME_MISSING", "当前 App 未包含浏览器运行时，请重新安装包含浏览器自动化支持的版本");
    const fs::path executable = where->helpers / "BrowserRuntime" / "x86_64" / "node";
    const fs::path script = where->resources / "BrowserRuntime" / "common" / "dist" / "cli.js";
    std::error_code ec;
    if (!isExecutableFile(executable) || !fs::exists(script, ec))
        return runtimeError("BROWSER_RUNTIME_MISSING", "浏览器运行时文件不完整，请重新安装 App");

    ChildProcess::Options options;
    options.executable = executable;
    options.arguments = {script.string()};
    options.input = ChildProcess::Stream::Pipe;
    options.output = ChildProcess::Stream::Pipe;
    options.error = ChildProcess::Stream::Null;
    options.environment = {{"PATH", kSearchPath}, {"HOME", paths::home().string()}};
    if (profileDirectory_) options.environment["FERNHILL_BROWSER_PROFILE"] = profileDirectory_->string();

    auto weak = weakFactory_.weak();
    // A copy, because generation_ moves on with the next launch or stop(); the handlers pass it
    // back to show which launch they belong to.
    std::string generation = generation_;
    ChildProcess::Handlers handlers{
        .output =
            [weak, generation](std::string_view bytes) {
                if (auto* self = weak.get()) self->onOutput(generation, bytes);
            },
        .exit =
            [weak, generation](ChildProcess::Exit) {
                if (auto* self = weak.get()) self->onExit(generation);
            },
    };
    auto child = ChildProcess::spawn(std::move(options), std::move(handlers));
    if (!child.hasValue())
        return runtimeError("BROWSER_RUNTIME_START_FAILED", "无法启动本机浏览器运行时：" + child.error().message());
    process_ = std::move(child.value());
    return std::nullopt;
}

Task<Json> BrowserRuntimeProcess::request(Json payload, double timeout) {
    if (auto error = start()) throw *error;
    if (!process_) throw runtimeError("BROWSER_RUNTIME_IO", "浏览器运行时输入通道不可用");

    const std::string requestId = makeUuid();
    payload["requestId"] = requestId;
    // A payload that cannot be serialised fails with the serialiser's own error, unsent.
    std::string line = payload.dump();
    line += '\n';

    co_return co_await suspendUntil<Json>([&](Resolver<Json> resolver) {
        auto weak = weakFactory_.weak();
        // Filed before the write, so that the failure branch below and the reply both find the
        // entry.
        pending_.emplace(requestId, resolver);
        // Cancelling only forgets the request: the child is not told, and its later reply matches
        // no entry and is ignored.
        resolver.setOnCancel([weak, requestId] {
            if (auto* self = weak.get()) self->pending_.erase(requestId);
        });
        if (auto error = process_->write(line)) {
            // Extracted before failing, so pending_ is already consistent if the resumed caller
            // sends another request.
            auto entry = pending_.extract(requestId);
            if (!entry.empty())
                entry.mapped().fail(runtimeError("BROWSER_RUNTIME_IO", "浏览器运行时通信失败：" + error.message()));
            return;
        }
        if (std::isinf(timeout) && timeout > 0) return;  // no limit at all
        // Negative and NaN time-outs both fail the comparison and become 0. The timer is not
        // withdrawn when a reply arrives; it then finds no entry and does nothing.
        MainLoop::main().schedule(timeout > 0 ? timeout : 0, [weak, requestId] {
            auto* self = weak.get();
            if (!self) return;
            auto entry = self->pending_.extract(requestId);
            if (!entry.empty())
                entry.mapped().fail(
                    runtimeError("BROWSER_RUNTIME_TIMEOUT", "浏览器操作超时；请重新读取当前页面后再决定下一步"));
        });
    });
}

void BrowserRuntimeProcess::stop() {
    // Renewed before the child is ended, so its exit event is ignored and the waiters get the
    // "stopped" error rather than the "exited" one.
    generation_ = makeUuid();
    if (process_) {
        process_->close();
        process_->terminate();
        process_.reset();
    }
    buffer_.clear();
    failAll(runtimeError("BROWSER_RUNTIME_STOPPED", "浏览器自动化已停止"));
}

// With `{"a` buffered and `":1}` + line feed + `{"b` arriving, the search starts at 3 and finds
// the line feed at 7; bytes 0-6 go to handleLine() and `{"b` stays for the next chunk.
void BrowserRuntimeProcess::onOutput(const std::string& generation, std::string_view bytes) {
    if (generation != generation_) return;
    // What is already buffered holds no line feed; look only at the new bytes.
    std::size_t searchFrom = buffer_.size();
    buffer_.append(bytes);
    std::size_t lineStart = 0;
    for (auto end = buffer_.find('\n', searchFrom); end != std::string::npos; end = buffer_.find('\n', lineStart)) {
        handleLine(std::string_view(buffer_).substr(lineStart, end - lineStart));
        lineStart = end + 1;
    }
    buffer_.erase(0, lineStart);
    // Measured after complete lines are removed, so a large burst of short lines passes and only
    // an unfinished line counts. The child itself keeps running.
    if (buffer_.size() > kMaxBufferedBytes) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        failAll(runtimeError("BROWSER_RUNTIME_PROTOCOL", "浏览器运行时响应超出限制"));
    }
}

// Lines that are not JSON objects, carry no id or name a request no longer waiting are skipped
// without failing anything.
void BrowserRuntimeProcess::handleLine(std::string_view line) {
    auto reply = json::parse(line);
    if (!reply || !reply->is_object()) return;
    auto requestId = json::readString(*reply, "requestId");
    if (!requestId) return;
    auto entry = pending_.extract(*requestId);
    if (entry.empty()) return;

    // A missing "ok" compares unequal to true, so such a reply counts as a failure.
    if (json::readBool(*reply, "ok") == true) {
        entry.mapped().resolve(std::move(*reply));
        return;
    }
    std::optional<std::string> driverStage;
    if (const Json* driver = json::readObject(*reply, "driverDiagnostic")) {
        if (auto stage = json::readString(*driver, "stage"); stage && isDriverStage(*stage)) driverStage = stage;
    }
    // A bare `"ok": false` yields BROWSER_ACTION_FAILED with the default text. A missing
    // "actionDispatched" stays empty, which keeps "unknown" apart from "not dispatched".
    entry.mapped().fail(BrowserRuntimeError(json::readString(*reply, "code").value_or("BROWSER_ACTION_FAILED"),
                                            json::readString(*reply, "error").value_or("浏览器操作失败"),
                                            json::readBool(*reply, "actionDispatched"), std::move(driverStage)));
}

void BrowserRuntimeProcess::onExit(const std::string& generation) {
    if (generation != generation_) return;
    failAll(runtimeError("BROWSER_RUNTIME_EXITED", "浏览器控制连接已退出；浏览器窗口保留，请重新观察"));
}

void BrowserRuntimeProcess::failAll(const BrowserRuntimeError& error) {
    // Emptied first, so requests filed by resumed callers land in a fresh map and neither disturb
    // this loop nor fail with it.
    auto waiting = std::exchange(pending_, {});
    for (auto& [id, resolver] : waiting) resolver.fail(error);
}

}  // namespace quillstar
