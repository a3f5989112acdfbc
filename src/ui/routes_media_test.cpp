// Remote media by byte ranges: the Range header, the answers built from
// chunks of a file that a stand-in of the share session client serves, and
// which routes take which names.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/shares/ranges.hpp"
#include "runtime/eventually.hpp"
#include "runtime/sync.hpp"
#include "ui/media.hpp"
#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

namespace asio = boost::asio;
using app::shares::kRangeChunk;
using app::shares::RangeChunk;
using testing::Headers;
using testing::ServerTest;

TEST(ByteRangeTest, Parse) {
  struct Case {
    const char* header;
    std::optional<ByteRange> want;
  };
  // The refused cases fail at different steps: the comma check, a missing dash, or Number, which
  // takes no plus, space or trailing dash and no value beyond 64 bits. "bytes=-100" is valid, and
  // its 100 is a count from the end.
  const Case cases[] = {
      {"bytes=0-", ByteRange{0, std::nullopt, false}},
      {"bytes=0-0", ByteRange{0, 0, false}},
      {"bytes=100-199", ByteRange{100, 199, false}},
      {"bytes=-100", ByteRange{100, std::nullopt, true}},
      {"bytes=10-5", std::nullopt},  // backwards
      {"bytes=0-1,5-6", std::nullopt},
      {"bytes=-0", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=5", std::nullopt},
      {"bytes=a-5", std::nullopt},
      {"bytes=-5-", std::nullopt},
      {"bytes=+1-2", std::nullopt},
      {"bytes= 1-2", std::nullopt},
      {"bytes=99999999999999999999-", std::nullopt},
      {"items=0-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseByteRange(c.header), c.want) << c.header;
}

TEST(MediaTypesTest, ByExtension) {
  EXPECT_EQ(VideoType("Trip/clip.MOV"), "video/quicktime");
  EXPECT_EQ(VideoType("a.mts"), "video/mp2t");
  EXPECT_EQ(VideoType("a.jpg"), "");
  // The last dot belongs to a folder name here, so there is no extension.
  EXPECT_EQ(VideoType("a.mp4/b"), "");
  EXPECT_EQ(OriginalType("a.JPG"), "image/jpeg");
  EXPECT_EQ(OriginalType("a.jpeg"), "image/jpeg");
  EXPECT_EQ(OriginalType("a.gif"), "image/gif");
  EXPECT_EQ(OriginalType("a.webm"), "video/webm");
  EXPECT_EQ(OriginalType("a.bin"), "application/octet-stream");
}

// A remote file the stand-in serves in chunks, and what it was asked.
struct RemoteFile {
  // Guards the fields that the chunk function touches while the server runs and the test reads or
  // empties.
  std::mutex mu;
  std::string content;
  std::vector<std::string> asked;  // "<path> <n>"
  // Returned for chunk 0 only, the one fetched before the status is chosen.
  std::optional<Error> fail_first;
  std::int64_t later_size = -1;  // the size later chunks report (-1: the same)
  // Later chunks wait for the end of the request's context, and fail with
  // its cause, which is noted.
  bool hold_later = false;
  // One entry for each held chunk, as "<n> <cause>", such as "1 client_gone".
  std::vector<std::string> ended;

  // Hands over the list and leaves it empty, so a check sees only what was asked since the last
  // call.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(asked, {});
  }
};

class MediaRouteTest : public ServerTest {
 protected:
  void Tweak(ServerConfig& c) override {
    // The function holds its own share of the file rather than the fixture's this pointer, so the
    // file lives as long as the function does.
    auto file = file_;
    c.remote.chunk = [file](runtime::Context ctx, std::string vumo, std::string share, std::string path,
                            std::int64_t n) -> asio::awaitable<Result<RangeChunk>> {
      bool hold = false;
      {
        std::lock_guard lk(file->mu);
        file->asked.push_back(vumo + " " + share + " " + path + " " + std::to_string(n));
        // Read under the lock and acted on after it: holding the mutex through the wait below
        // would block the test's own Take and its look at ended.
        hold = n > 0 && file->hold_later;
      }
      if (hold) {
        // Nobody sets this event, so the wait ends only through ctx, and the status tells why.
        runtime::Event never;
        Status st = co_await never.Wait(ctx);
        std::lock_guard lk(file->mu);
        file->ended.push_back(std::to_string(n) + " " + (st.ok() ? std::string("ok") : st.error().code()));
        co_return Error("vumo_offline");
      }
      std::lock_guard lk(file->mu);
      if (n == 0 && file->fail_first) co_return *file->fail_first;
      const auto size = static_cast<std::int64_t>(file->content.size());
      RangeChunk chunk;
      // Only the reported size is changed, not the data. That is enough for CopyChunks, which
      // compares it with the size from chunk 0.
      chunk.size = n > 0 && file->later_size >= 0 ? file->later_size : size;
      chunk.mtime = 1;
      // Both ends are held to the size, so a chunk past the end comes back empty. With chunks of
      // 2097152 bytes, chunk 2 of the 5000000 runs from 4194304 to 5000000.
      const std::int64_t from = std::min(n * kRangeChunk, size);
      const std::int64_t to = std::min(from + kRangeChunk, size);
      chunk.data.assign(file->content.begin() + from, file->content.begin() + to);
      co_return chunk;
    };
  }
  void SetUp() override {
    // Long enough to need three chunks. The letters repeat every 26 bytes, so a body cut at a
    // wrong offset differs unless it is off by a multiple of 26.
    for (int i = 0; i < 5'000'000; ++i) file_->content.push_back(static_cast<char>('a' + i % 26));
    ServerTest::SetUp();
  }
  // An empty range sends no Range header at all, which is the case answered with 200.
  std::optional<testing::Reply> Get(const std::string& target, const std::string& range = "",
                                    const std::string& method = "GET") {
    Headers h = WithToken();
    if (!range.empty()) h.emplace_back("Range", range);
    return Ask(method, target, h);
  }
  // The entries asked should hold, in order: Chunks({0, 2}) is "devB s1 clip.mp4 0" and "devB s1
  // clip.mp4 2". The device and share are those in the targets used here.
  std::vector<std::string> Chunks(const std::vector<int>& ns, const std::string& path = "clip.mp4") {
    std::vector<std::string> out;
    for (int n : ns) out.push_back("devB s1 " + path + " " + std::to_string(n));
    return out;
  }
  const std::string& Content() const { return file_->content; }

  std::shared_ptr<RemoteFile> file_ = std::make_shared<RemoteFile>();
};

TEST_F(MediaRouteTest, RangesAreAnsweredFromChunks) {
  const std::string video = "/api/remote/devB/video?share=s1&path=clip.mp4";
  struct Case {
    std::string range;
    int status;
    std::int64_t first, count;
    std::string content_range;
    std::vector<int> chunks;
  };
  // Chunk 0 is in each list because the size comes from it, even if none of its bytes are sent:
  // "bytes=-100" asks for 0 and 2 and skips 1. A suffix longer than the file still counts as a
  // range, so it gets 206 and a Content-Range, while an unusable header gets 200 and none.
  const Case cases[] = {
      {"bytes=0-", 206, 0, 5'000'000, "bytes 0-4999999/5000000", {0, 1, 2}},
      {"", 200, 0, 5'000'000, "", {0, 1, 2}},
      {"bytes=2097152-2097161", 206, 2'097'152, 10, "bytes 2097152-2097161/5000000", {0, 1}},
      {"bytes=-100", 206, 4'999'900, 100, "bytes 4999900-4999999/5000000", {0, 2}},
      {"bytes=-6000000", 206, 0, 5'000'000, "bytes 0-4999999/5000000", {0, 1, 2}},
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/5000000", {0}},
      {"bytes=4999990-9999999", 206, 4'999'990, 10, "bytes 4999990-4999999/5000000", {0, 2}},
      // Backwards or several: the whole file.
      {"bytes=10-5", 200, 0, 5'000'000, "", {0, 1, 2}},
      {"bytes=0-1,5-6", 200, 0, 5'000'000, "", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Get(video, c.range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("content-type"), "video/mp4");
    EXPECT_EQ(r->header("accept-ranges"), "bytes");
    EXPECT_EQ(r->header("cache-control"), "private, no-store");
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r->header("content-length"), std::to_string(c.count));
    EXPECT_EQ(r->header("content-range"), c.content_range);
    // The length is known before the body starts, so the body must not be sent with a transfer
    // encoding.
    EXPECT_FALSE(r->has("transfer-encoding"));
    ASSERT_EQ(r->body.size(), static_cast<std::size_t>(c.count));
    // Compared as a bool, so a mismatch doesn't print megabytes of text.
    EXPECT_TRUE(r->body ==
                Content().substr(static_cast<std::size_t>(c.first), static_cast<std::size_t>(c.count)));
    // This also empties the list for the next case.
    EXPECT_EQ(file_->Take(), Chunks(c.chunks));
  }
}

TEST_F(MediaRouteTest, HeadStopsAtTheHead) {
  auto r = Get("/api/remote/devB/video?share=s1&path=clip.mp4", "bytes=100-199", "HEAD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->header("content-length"), "100");
  EXPECT_EQ(r->header("content-range"), "bytes 100-199/5000000");
  EXPECT_TRUE(r->body.empty());
  // A HEAD still needs chunk 0 for the size, but the stream that would ask for more never runs.
  EXPECT_EQ(file_->Take(), Chunks({0}));
  // The connection goes on after it.
  testing::RawConn c(port_);
  Headers h = WithToken();
  ASSERT_TRUE(c.Send(testing::RequestText("HEAD", "/api/remote/devB/video?share=s1&path=clip.mp4", h)));
  auto first = c.Read(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header("content-length"), "5000000");
  // Sent on the same connection: if the HEAD had been followed by body bytes, they would come
  // ahead of this reply and spoil it.
  ASSERT_TRUE(c.Send(testing::RequestText("GET", "/api/ping", Headers{{"Host", addr_}})));
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST_F(MediaRouteTest, UnsatisfiableRangesAndEmptyFiles) {
  // Past the end, or starting at it (the first byte that is not there).
  for (const char* range : {"bytes=6000000-", "bytes=5000000-5000010", "bytes=5000000-"}) {
    auto past = Get("/api/remote/devB/video?share=s1&path=clip.mp4", range);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, 416) << range;
    EXPECT_EQ(past->header("content-range"), "bytes */5000000") << range;
    EXPECT_NE(past->body.find("range_invalid"), std::string::npos) << range;
  }
  // With size 0 there is no first byte to send, so the answer is 416 whatever the header says,
  // even with none.
  file_->content.clear();
  for (const char* range : {"", "bytes=0-", "bytes=-10"}) {
    auto r = Get("/api/remote/devB/original?share=s1&path=a.png", range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416) << range;
    EXPECT_EQ(r->header("content-range"), "bytes */0") << range;
  }
}

TEST_F(MediaRouteTest, WhichNamesEachRouteTakes) {
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // The names starting with "._" have known extensions and are still refused, so the extension
  // alone doesn't decide. The video route refuses a picture, while the original route takes both
  // kinds. "%2F" reaches the handler as a "/" in the path.
  const Case cases[] = {
      {"/api/remote/devB/video?share=s1&path=Trip%2Fclip.MOV", 200, "video/quicktime"},
      {"/api/remote/devB/video?share=s1&path=._clip.mp4", 400, ""},
      {"/api/remote/devB/video?share=s1&path=a.jpg", 400, ""},
      {"/api/remote/devB/video?path=clip.mp4", 400, ""},
      {"/api/remote/devB/original?share=s1&path=a.JPG", 200, "image/jpeg"},
      {"/api/remote/devB/original?share=s1&path=a.png", 200, "image/png"},
      {"/api/remote/devB/original?share=s1&path=clip.webm", 200, "video/webm"},
      {"/api/remote/devB/original?share=s1&path=notes.txt", 400, ""},
      {"/api/remote/devB/original?share=s1&path=._a.jpg", 400, ""},
      {"/api/remote/devB/original?share=s1", 400, ""},
      {"/api/remote/devB/original?path=a.jpg", 400, ""},
  };
  // Fits in chunk 0, so each accepted name is answered with a single fetch.
  file_->content = "small file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      EXPECT_EQ(r->header("content-type"), c.type);
      EXPECT_EQ(r->body, "small file");
    } else {
      EXPECT_NE(r->body.find("share_request_invalid"), std::string::npos);
      // The names are checked before the source is first called, so a refusal must leave no trace
      // on the other device.
      EXPECT_TRUE(file_->Take().empty()) << "nothing asked";
    }
    // Drops what the accepted cases asked, or the next refused case would find it and fail.
    file_->Take();
  }
}

TEST_F(MediaRouteTest, FailuresOfTheFirstAndOfLaterChunks) {
  struct Case {
    std::string code;
    int status;
  };
  // Only the unsupported case has a status of its own; the other codes share 502, and the body
  // carries the code to tell them apart.
  for (const Case& c :
       {Case{"share_range_unsupported", 501}, Case{"vumo_offline", 502}, Case{"share_entry_missing", 502}}) {
    file_->fail_first = Error(c.code);
    auto r = Get("/api/remote/devB/original?share=s1&path=a.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.code), std::string::npos);
  }
  file_->fail_first.reset();
  // Forgets the requests of the three failures, so the list checked at the end is that of the next
  // request alone.
  file_->Take();
  // The file changed while it was read: the body ends after the first chunk.
  file_->later_size = 4'000'000;
  testing::RawConn conn(port_);
  Headers h = WithToken();
  h.emplace_back("Connection", "close");
  ASSERT_TRUE(conn.Send(testing::RequestText("GET", "/api/remote/devB/video?share=s1&path=clip.mp4", h)));
  auto head = conn.ReadStreamHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The head went out before chunk 1 was fetched, so it still promises the full length. The status
  // can't change any more; a body shorter than this is the only sign of the failure.
  EXPECT_EQ(head->header("content-length"), "5000000");
  auto rest = conn.ReadUntilClose();
  ASSERT_TRUE(rest) << "the connection ends";
  // An upper bound only: the test doesn't insist that all of chunk 0 arrives before the connection
  // ends.
  EXPECT_LE(rest->size(), static_cast<std::size_t>(kRangeChunk)) << "no more than the first chunk";
  // Chunk 1 has to be asked for its size to be seen as different; chunk 2 must not follow.
  EXPECT_EQ(file_->Take(), Chunks({0, 1}));
}

// The browser stops reading and goes: the chunk being fetched for it ends
// with the request's context, no later chunk is asked, and the server goes
// on serving others.
TEST_F(MediaRouteTest, AClientThatLeavesMidStreamEndsTheFetching) {
  // Chunk 0 is still served at once, so the answer starts, and the fetch of chunk 1 then hangs
  // until the request's context ends.
  file_->hold_later = true;
  {
    testing::RawConn conn(port_);
    ASSERT_TRUE(
        conn.Send(testing::RequestText("GET", "/api/remote/devB/video?share=s1&path=clip.mp4", WithToken())));
    auto head = conn.ReadStreamHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // Reading exactly one chunk takes all that can be sent for now: the body can't go on while
    // chunk 1 is held.
    auto first = conn.ReadRaw(static_cast<std::size_t>(kRangeChunk));
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first == Content().substr(0, static_cast<std::size_t>(kRangeChunk)));
    ASSERT_TRUE(runtime::testing::Eventually([&] { return file_->Take().size() == 2; })) << "chunk 1 asked";
    conn.Close();
  }
  // The server notices the closed connection in its own time, so this polls, taking the lock for
  // each look.
  ASSERT_TRUE(runtime::testing::Eventually([&] {
    std::lock_guard lk(file_->mu);
    return !file_->ended.empty();
  }));
  {
    std::lock_guard lk(file_->mu);
    // One entry, for chunk 1, with the cause taken from the context: the wait was ended by the
    // client's leaving and not by the event.
    EXPECT_EQ(file_->ended, std::vector<std::string>{"1 client_gone"});
  }
  file_->hold_later = false;
  // Bytes 0-9 lie in chunk 0, so a later chunk in the list below could only have been asked for
  // the client that left.
  auto r = Get("/api/remote/devB/video?share=s1&path=clip.mp4", "bytes=0-9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(file_->Take(), Chunks({0})) << "nothing more was asked for the client that left";
}

}  // namespace
}  // namespace vumo::ui
