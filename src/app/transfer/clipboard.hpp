#pragma once
// Clipboard items from this owner's other devices: a text, a link or a
// picture that arrives as the "clip" operation of a share session and goes
// on this computer's clipboard, when the device may use the shared
// clipboard and its switch is on. The program never reads or sends this
// computer's clipboard itself.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shares/sessions.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "desktop/clipboard.hpp"
#include "protocol/share.hpp"

namespace vumo::app {
class App;
}

namespace vumo::app::transfer {

// An item holds 1 to 10 MiB.
inline constexpr std::size_t kMaxClipBytes = 10 * 1024 * 1024;

// The picture type that the WHATWG MIME sniffing standard finds in the
// bytes ("image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp",
// "image/x-icon"), or "" when they are no picture. None of the standard's
// patterns that come before the pictures' can match bytes that begin like a
// picture, so these are the standard's answers beginning with "image/".
std::string SniffImageType(ByteView data);

// "clipboard_item_invalid" unless the item holds 1 to 10 MiB and is, for
// kind "text" or "url", valid UTF-8 without a zero byte, or for kind
// "image" of one of the five accepted picture types with bytes that sniff
// as a picture.
Status validClipItem(std::string_view kind, std::string_view mime, ByteView data);

// The answer to a clipboard item from a device: "clipboard_off" when the
// device may not use the shared clipboard (not one of the owner's own
// linked devices) or its switch is off; "clipboard_item_invalid"; or
// "clipboard_write_failed" when the writer failed (the reason only goes to
// the log). Once written: the desktop notification (when the application
// has one), the notice "clipboard" on the bus and the log line.
boost::asio::awaitable<Status> receiveClipboard(App& app, desktop::ClipboardWriter& writer, std::string from,
                                                Bytes data, const protocol::shareRequest& req);

// "clip" of the owner's operations, with the writer that `writer` gives at
// each item.
using ClipboardWriterFn = std::function<std::shared_ptr<desktop::ClipboardWriter>()>;
std::function<boost::asio::awaitable<Status>(App&, const std::string&, Bytes, const protocol::shareRequest&)>
ClipOp(ClipboardWriterFn writer);

}  // namespace vumo::app::transfer
