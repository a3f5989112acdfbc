/*
 * Tests the picture sniffing, the rules for an item and the whole receipt of one. The first two
 * are plain tables. The receipt tests run against a built application with a linked device and a
 * writer that only records, and look at each visible effect: the written items, the desktop
 * notification, the bus notice and the log. Refused items must leave none of the first three.
 */
#include "app/transfer/clipboard.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/core/peer_fixture.hpp"

namespace vumo::app::transfer {
namespace {

// View borrows the string's bytes, so the string must outlive it; Of makes a copy to hand over.
ByteView View(const std::string& s) { return AsBytes(s); }
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Only the first bytes count for the sniffer: eight for PNG, three for JPEG, six for GIF. The rest
// is filler, as nothing here decodes a picture.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR...";
const std::string kJpeg = "\xFF\xD8\xFF\xE0....JFIF";
const std::string kGif = "GIF89a....";

TEST(SniffImageTest, TheStandardsPictureTable) {
  struct Case {
    std::string bytes;
    std::string type;
  };
  // Entries with zero bytes need an explicit length: as a plain literal, the icon signature would
  // end at its first byte and be an empty string. The two RIFF entries have the same nonzero size
  // field, which the mask ignores, so only the name after it decides between WebP and no picture.
  const Case cases[] = {
      {kPng, "image/png"},
      {kJpeg, "image/jpeg"},
      {kGif, "image/gif"},
      {"GIF87a", "image/gif"},
      {"GIF88a", ""},
      {std::string("RIFF\x10\x20\x30\x40WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x20\x30\x40WAVEfmt ", 16), ""},
      {"BM\x36\x00", "image/bmp"},
      {std::string("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string("\x00\x00\x02\x00", 4), "image/x-icon"},
      {std::string("\x89PNG\r\n\x1A", 7), ""},  // too short
      {"\xFF\xD8", ""},
      {"<html><img src=x>", ""},
      {"plain text", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffImageType(View(c.bytes)), c.type) << c.bytes;
}

TEST(ValidClipItemTest, SizesTextsAndPictures) {
  // Exactly 10,485,760 bytes, the largest item accepted; one byte more must fail.
  const std::string max(kMaxClipBytes, 'a');
  struct Case {
    std::string kind, mime, data;
    bool ok;
  };
  // Near misses are meant to break one rule at a time: PNG bytes under "image/tiff" fail on the
  // declared type alone, text under "image/png" on the bytes alone. "bad \xC3" ends in a lead byte
  // whose continuation is absent.
  const Case cases[] = {
      {"text", "", "hello", true},
      {"text", "", "caf\xC3\xA9", true},
      {"url", "", "https://example.org/a?b=c", true},
      {"text", "", max, true},
      {"text", "", max + "a", false},
      {"text", "", "", false},
      {"text", "", std::string("a\0b", 3), false},
      {"url", "", "bad \xC3", false},
      {"text", "", "\xED\xA0\x80", false},  // a surrogate
      {"image", "image/png", kPng, true},
      {"image", "image/jpeg", kJpeg, true},
      {"image", "image/gif", kGif, true},
      {"image", "image/png", "just some text", false},
      {"image", "image/svg+xml", "<svg/>", false},
      {"image", "image/tiff", kPng, false},
      {"image", "", kPng, false},
      {"file", "", "hello", false},
      {"", "", "hello", false},
  };
  for (const Case& c : cases) {
    Status st = validClipItem(c.kind, c.mime, View(c.data));
    EXPECT_EQ(st.ok(), c.ok) << c.kind << " " << c.mime << " " << c.data.size();
    if (!st.ok()) {
      // Each refusal must carry the same code, whichever rule was broken.
      EXPECT_EQ(st.error().code(), "clipboard_item_invalid");
    }
  }
}

// What the writer was given, and what it answers.
class RecordingWriter final : public desktop::ClipboardWriter {
 public:
  // The item is recorded before the answer is given, so a write that fails is still counted.
  Status Write(std::string_view kind, std::string_view mime, ByteView data) override {
    // The write runs on a worker thread, not on the test's own.
    std::lock_guard lk(mu);
    items.push_back(std::string(kind) + "|" + std::string(mime) + "|" +
                    std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    return answer;
  }
  std::mutex mu;
  std::vector<std::string> items;
  // Success unless a test sets an error here.
  Status answer = Ok();
};

// An application with one linked device, "Laptop". Its clipboard switch is not turned on here;
// each test does that itself.
class ReceiveClipboardTest : public peertest::PeerAppTest {
 protected:
  void SetUp() override {
    PeerAppTest::SetUp();
    app_ = Build();
    ASSERT_TRUE(app_);
    // Keeps each notification as "title|body", under the lock because it may be raised from
    // another thread.
    app_->SetNotify([this](const std::string& title, const std::string& body) {
      std::lock_guard lk(mu_);
      shown_.push_back(title + "|" + body);
    });
    laptop_.emplace(Linked("Laptop"));
  }
  // Calls receiveClipboard directly and blocks until it ends, so the local request outlives the
  // coroutine that refers to it.
  Status Receive(const std::string& from, const std::string& kind, const std::string& mime,
                 const std::string& data) {
    protocol::shareRequest req;
    req.op = "clip";
    req.kind = kind;
    req.mime = mime;
    return runtime::testing::BlockOn(io_.executor(), receiveClipboard(*app_, writer_, from, Of(data), req));
  }
  std::vector<std::string> Shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

  const std::string& laptop() const { return laptop_->id(); }

  // Optional because the peer can only be made in SetUp, once the application exists.
  std::optional<peertest::Peer> laptop_;
  RecordingWriter writer_;
  std::mutex mu_;
  std::vector<std::string> shown_;
};

TEST_F(ReceiveClipboardTest, AnOwnDeviceWithTheSwitchOnWritesAndTells) {
  ASSERT_TRUE(app_->SetVumoClipboard(laptop(), true).ok());
  // The notification texts follow the language setting, so it is fixed before they are compared.
  ASSERT_TRUE(app_->settings().Update(SettingsUpdate{.language = "en"}).ok());
  // Taken beforehand, so that exactly one new notice can be asked for.
  const std::uint64_t notices = app_->bus().Notices().count;
  ASSERT_TRUE(Receive(laptop(), "text", "", "hello \xE2\x82\xAC").ok());
  // Kind, type and content joined by bars; a text has no type, hence the empty middle.
  EXPECT_EQ(writer_.items, std::vector<std::string>{"text||hello \xE2\x82\xAC"});
  EXPECT_EQ(Shown(), std::vector<std::string>{"Shared clipboard|Copied from Laptop"});
  NoticeList list = app_->bus().Notices();
  ASSERT_EQ(list.count, notices + 1);
  EXPECT_EQ(list.notices.back().kind, "clipboard");
  EXPECT_EQ(list.notices.back().text, "Laptop");
  EXPECT_EQ(list.notices.back().ref, laptop());
  // The logged size counts bytes, not characters: six for "hello " and three for the euro sign
  // make 9.
  EXPECT_TRUE(sink_->Has({"clipboard received", laptop(), "text", "9"})) << LogText();

  // A picture with its type; French by default.
  ASSERT_TRUE(app_->settings().Update(SettingsUpdate{.language = "fr"}).ok());
  ASSERT_TRUE(Receive(laptop(), "image", "image/png", kPng).ok());
  EXPECT_EQ(writer_.items.back(), "image|image/png|" + kPng);
  EXPECT_EQ(Shown().back(), "Presse-papiers partag\xC3\xA9|Copi\xC3\xA9 depuis Laptop");
}

TEST_F(ReceiveClipboardTest, RefusedItemsWriteNothing) {
  // Three devices known to the book but not linked as the owner's own, then one that is linked but
  // whose switch is never turned on.
  peertest::Peer invited = peertest::Peer::New("Invited");
  peertest::Peer guest = peertest::Peer::New("Guest");
  peertest::Peer pending = peertest::Peer::New("Pending");
  peertest::Peer off = Linked("Off");
  ASSERT_TRUE(app_->vumos().AddInvited(invited.card).ok());
  ASSERT_TRUE(app_->vumos().AddHost(guest.card).ok());
  ASSERT_TRUE(app_->vumos().AddPending(pending.card).ok());
  // The switch set in the book by any means still does not let them in.
  for (const peertest::Peer* p : {&invited, &guest, &pending}) {
    // The book itself accepts the switch here, while the application's own call below refuses it.
    // The "clipboard_off" answers further down therefore show that a device's standing is checked
    // on receipt as well, and not just its switch.
    ASSERT_TRUE(app_->vumos().SetClipboard(p->id(), true).ok());
    Status st = app_->SetVumoClipboard(p->id(), true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "clipboard_vumo_not_allowed");
  }
  // With the switch on, the laptop's cases get past the device check and fail on the item itself.
  ASSERT_TRUE(app_->SetVumoClipboard(laptop(), true).ok());
  struct Case {
    std::string from, kind, mime, data, code;
  };
  // The first five are valid texts refused because of the sender; the others come from an allowed
  // sender and are refused because of the item. In "\xC3(" the lead byte is followed by a byte
  // that cannot continue it.
  const Case cases[] = {
      {invited.id(), "text", "", "hi", "clipboard_off"},
      {guest.id(), "text", "", "hi", "clipboard_off"},
      {pending.id(), "text", "", "hi", "clipboard_off"},
      {off.id(), "text", "", "hi", "clipboard_off"},
      {"unknown-device-id", "text", "", "hi", "clipboard_off"},
      {laptop(), "text", "", "", "clipboard_item_invalid"},
      {laptop(), "text", "", std::string(kMaxClipBytes + 1, 'a'), "clipboard_item_invalid"},
      {laptop(), "text", "", std::string("a\0b", 3), "clipboard_item_invalid"},
      {laptop(), "url", "", "\xC3(", "clipboard_item_invalid"},
      {laptop(), "image", "image/png", "not a picture", "clipboard_item_invalid"},
      {laptop(), "sound", "", "hi", "clipboard_item_invalid"},
  };
  for (const Case& c : cases) {
    Status st = Receive(c.from, c.kind, c.mime, c.data);
    ASSERT_FALSE(st.ok()) << c.from << " " << c.kind;
    EXPECT_EQ(st.error().code(), c.code) << c.from << " " << c.kind << " " << c.data.size();
  }
  // Checked once after all the cases: a single leak from any of them would show here.
  EXPECT_TRUE(writer_.items.empty());
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(app_->bus().Notices().count, 0u);

  // Switched off again: refused.
  ASSERT_TRUE(app_->SetVumoClipboard(laptop(), false).ok());
  // "hi" is a valid text, so only the switch can be the reason for this refusal.
  EXPECT_EQ(Receive(laptop(), "text", "", "hi").error().code(), "clipboard_off");
  EXPECT_TRUE(writer_.items.empty());
}

TEST_F(ReceiveClipboardTest, AWriteFailureIsLoggedAndAnsweredAsSuch) {
  ASSERT_TRUE(app_->SetVumoClipboard(laptop(), true).ok());
  // The writer's own code differs from the one the device gets, which lets the test tell the
  // answer from the logged reason.
  writer_.answer = Error("clipboard_image_unsupported", "image/gif");
  Status st = Receive(laptop(), "image", "image/gif", kGif);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "clipboard_write_failed");
  // One recorded item proves that the write was attempted, so the refusal came from the writer and
  // not from an earlier check.
  EXPECT_EQ(writer_.items.size(), 1u);
  EXPECT_TRUE(sink_->Has({"clipboard not written", laptop(), "clipboard_image_unsupported"})) << LogText();
  // A failed write must stay silent: neither a notification nor a notice.
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(app_->bus().Notices().count, 0u);
}

}  // namespace
}  // namespace vumo::app::transfer
