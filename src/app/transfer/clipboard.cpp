/*
 * Checks a clipboard item received from another device and puts it on this computer's clipboard.
 * ClipOp wraps receiveClipboard as an operation and picks the writer. receiveClipboard looks at
 * the device first, then at the item, then writes on the worker pool; the notification, the bus
 * notice and the "received" log line come only after a successful write, so a refused or failed
 * item is never announced.
 */
#include "app/transfer/clipboard.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "app/common/messages.hpp"
#include "app/common/tables.hpp"
#include "app/core/app.hpp"
#include "base/utf8.hpp"
#include "runtime/executor.hpp"

namespace vumo::app::transfer {

namespace asio = boost::asio;

namespace {

// The same code for each broken rule, without saying which one it was.
Error Invalid() { return Error("clipboard_item_invalid"); }

// A row of the image type pattern table: bytes where the mask is 0xFF must
// equal the pattern's.
struct ImagePattern {
  // Views with explicit lengths, since patterns and masks contain zero bytes. The mask must be as
  // long as the pattern, because Matches indexes both by the pattern's size.
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// The WHATWG MIME sniffing standard's image type pattern matching table, in
// its order.
constexpr std::array<ImagePattern, 8> kImagePatterns = {{
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
}};

// Both sides are masked, so a 0x00 mask byte accepts anything. For WebP, bytes 4 to 7 are ignored
// this way, while "RIFF" before them and "WEBPVP" after them must match; data under 14 bytes is no
// WebP.
bool Matches(ByteView data, const ImagePattern& p) {
  if (data.size() < p.pattern.size()) return false;
  for (std::size_t i = 0; i < p.pattern.size(); ++i) {
    const auto mask = static_cast<std::uint8_t>(p.mask[i]);
    if ((data[i] & mask) != (static_cast<std::uint8_t>(p.pattern[i]) & mask)) return false;
  }
  return true;
}

bool IsTextKind(std::string_view kind) { return kind == "text" || kind == "url"; }

}  // namespace

std::string SniffImageType(ByteView data) {
  for (const ImagePattern& p : kImagePatterns) {
    if (Matches(data, p)) return std::string(p.type);
  }
  return "";
}

Status validClipItem(std::string_view kind, std::string_view mime, ByteView data) {
  if (data.empty() || data.size() > kMaxClipBytes) return Invalid();
  if (IsTextKind(kind)) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // A zero byte is itself valid UTF-8, so it needs a search of its own.
    if (text.find('\0') != std::string_view::npos || !utf8::Valid(text)) return Invalid();
    return Ok();
  }
  if (kind == "image") {
    // The declared type must be an accepted one and the bytes must match some row of the table;
    // the two types are not compared with each other.
    if (!IsClipboardImageType(mime) || SniffImageType(data).empty()) return Invalid();
    return Ok();
  }
  return Invalid();
}

asio::awaitable<Status> receiveClipboard(App& app, desktop::ClipboardWriter& writer, std::string from,
                                         Bytes data, const protocol::shareRequest& req) {
  std::optional<Vumo> vumo = clipboardVumo(app.vumos(), from);
  if (!vumo || !vumo->clipboard) co_return Error("clipboard_off");
  if (Status ok = validClipItem(req.kind, req.mime, data); !ok.ok()) co_return ok;
  // `write` captures by reference. Its locals live in this coroutine's frame, which stays until
  // the awaited OffLoad has finished.
  const std::string kind = req.kind;
  const std::string mime = req.mime;
  auto write = [&] { return writer.Write(kind, mime, ByteView(data.data(), data.size())); };
  Status written = co_await runtime::OffLoad(app.workers(), std::move(write));
  if (!written.ok()) {
    app.log().Warn("clipboard not written", {{"vumo", from}, {"error", written.error()}});
    co_return Error("clipboard_write_failed");
  }
  app.Notify(std::string(app.message("clipboard.title")),
             WithName(app.message("clipboard.body"), vumo->name));
  app.bus().Notify("clipboard", vumo->name, from);
  // The log gets the kind and the size in bytes, not the content.
  app.log().Info("clipboard received",
                 {{"vumo", from}, {"kind", kind}, {"size", static_cast<std::int64_t>(data.size())}});
  co_return Ok();
}

std::function<asio::awaitable<Status>(App&, const std::string&, Bytes, const protocol::shareRequest&)> ClipOp(
    ClipboardWriterFn writer) {
  // This lambda is a coroutine that uses its capture, so the function object must live until the
  // awaitable ends, as must the App, the device id and the request passed by reference.
  return [writer = std::move(writer)](App& app, const std::string& device, Bytes body,
                                      const protocol::shareRequest& req) -> asio::awaitable<Status> {
    // Asked again for each item; an empty function or a null writer falls back to the system
    // clipboard. `w` owns the writer while receiveClipboard holds only a reference.
    std::shared_ptr<desktop::ClipboardWriter> w = writer ? writer() : nullptr;
    if (!w) w = desktop::SystemClipboard();
    Status st = co_await receiveClipboard(app, *w, device, std::move(body), req);
    co_return st;
  };
}

}  // namespace vumo::app::transfer
