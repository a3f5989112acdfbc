/*
 * Puts text or an image on the clipboard by feeding it to an external tool. Write goes through the
 * candidates of ClipboardCommands in order, looks each one up on the search path and hands it the
 * data through RunWithInput; the first success ends the search. Failures are gathered along the
 * way for the final error.
 */
#include "desktop/clipboard.hpp"

#include <cstdlib>

#include "base/fsutil.hpp"
#include "runtime/process/process.hpp"

namespace vumo::desktop {
namespace {

class ToolClipboard final : public ClipboardWriter {
 public:
  explicit ToolClipboard(ClipboardOptions o) : opts_(std::move(o)) {
    if (opts_.path.empty()) {
      // Read once, at construction, so a later change of PATH does not reach this writer. The
      // fixed list is used only when PATH is unset, not when it is empty.
      const char* p = std::getenv("PATH");
      opts_.path = p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
  }

  Status Write(std::string_view kind, std::string_view mime, ByteView data) override {
    if (kind == "image" && mime != "image/png" && mime != "image/jpeg") {
      return Error("clipboard_image_unsupported", std::string(mime));
    }
    std::string tried;
    for (const ClipboardCommand& cmd : ClipboardCommands(opts_.wayland, kind, mime)) {
      const std::string found = FindExecutable(cmd.tool, opts_.path);
      // A tool that is not installed leaves no trace in tried, which lists only those that were
      // run and failed.
      if (found.empty()) continue;
      Status st = RunWithInput(found, cmd.args, data, opts_.timeout);
      if (st.ok()) return Ok();
      tried += (tried.empty() ? "" : "; ") + cmd.tool + ": " + st.error().text();
    }
    // One code covers two cases, told apart by the text: no tool was found, or each one found
    // failed, as in "xclip: ...; xsel: ...".
    return Error("clipboard_tool_missing", tried.empty() ? "no clipboard tool found" : tried);
  }

 private:
  ClipboardOptions opts_;
};

}  // namespace

std::vector<ClipboardCommand> ClipboardCommands(bool wayland, std::string_view kind, std::string_view mime) {
  std::vector<ClipboardCommand> out;
  if (kind == "image") {
    const std::string type(mime);
    if (wayland) out.push_back({"wl-copy", {"--type", type}});
    out.push_back({"xclip", {"-selection", "clipboard", "-t", type}});
    // xsel has no type option: it can only hold text.
    return out;
  }
  // The Wayland tool goes first, with the X11 tools kept as a fallback.
  if (wayland) out.push_back({"wl-copy", {}});
  out.push_back({"xclip", {"-selection", "clipboard"}});
  out.push_back({"xsel", {"--clipboard", "--input"}});
  return out;
}

Status RunWithInput(const std::string& program, const std::vector<std::string>& args, ByteView input,
                    std::chrono::milliseconds timeout) {
  runtime::process::Command c;
  c.program = program;
  c.args = args;
  c.input = input;
  c.err_limit = 0;
  c.timeout = timeout;
  Result<runtime::process::Finished> ran = runtime::process::Run(c);
  if (!ran) {
    // Only the timeout gets a code of its own here; other errors from Run pass through unchanged.
    if (ran.error().code() == "run_timeout") return Error("tool_timeout", program);
    return ran.error();
  }
  if (!ran->ok()) return Error("tool_failed", program);
  // A tool that ended well without taking the whole item holds a part of it.
  if (!ran->input_taken) return Error("tool_failed", program + ": input not taken");
  return Ok();
}

std::shared_ptr<ClipboardWriter> NewClipboardWriter(ClipboardOptions options) {
  return std::make_shared<ToolClipboard>(std::move(options));
}

std::shared_ptr<ClipboardWriter> SystemClipboard() {
  ClipboardOptions o;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no Wayland session.
  o.wayland = wayland != nullptr && *wayland != '\0';
  return NewClipboardWriter(std::move(o));
}

}  // namespace vumo::desktop
