// The routes of shared folders: this device's shares through the real
// registry, and other devices' shares through recorded stand-ins of the
// share session client, with their status mappings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/shares/registry.hpp"
#include "runtime/sync.hpp"
#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServerTest;

// Sends requests to the fixture's server and checks status, error code and side effects. Requests
// about other devices end in coroutines that note their arguments as one line in a shared script,
// then return the failure set there or a fixed answer, so the line shows how the URL or body was
// read. Requests about own shares reach a store kept under the app's root, and a bus subscription
// tells whether a change was announced. Reading the noted lines or the bus signal consumes them,
// so a check made after one request does not see leftovers of the one before.
std::string ErrorOf(const LocalResponse& r) {
  auto v = json::Parse(r.body);
  if (!v.ok() || !v->is_object() || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

// What the remote stand-ins were asked, and what they answer.
struct RemoteScript {
  // Covers both calls and fail. There is no setter for fail, so a test that sets it takes this
  // lock by hand.
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<Error> fail;  // every call fails with it when set
  void Add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Swaps the list for an empty one under the lock, so the next Take gives only what came in
  // between.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  std::optional<Error> Failure() {
    std::lock_guard lk(mu);
    return fail;
  }
};

// The lambdas are coroutines: s is read from the closure object, not from the coroutine frame, so
// these functions must outlive the calls made through them. The parameters are taken by value and
// live in the frame. Each closure shares ownership of the script with the test.
RemoteActions Scripted(std::shared_ptr<RemoteScript> s) {
  RemoteActions r;
  r.shares = [s](std::string v) -> asio::awaitable<Result<std::vector<protocol::RemoteShare>>> {
    s->Add("shares " + v);
    if (auto e = s->Failure()) co_return *e;
    co_return std::vector<protocol::RemoteShare>{{"s1", "Photos", false}, {"s2", "Docs", true}};
  };
  r.list = [s](std::string v, std::string share, std::string path, std::int64_t offset,
               std::string sort) -> asio::awaitable<Result<protocol::RemoteListing>> {
    s->Add("list " + v + " " + share + " " + path + " " + std::to_string(offset) + " " + sort);
    if (auto e = s->Failure()) co_return *e;
    // The nullopt at the end is the parent: it leaves the key out of the JSON, while the empty
    // string used in search_all is written as "parent":"". The total of 2500 and the next offset
    // of 1000 make this a page with more to come.
    co_return protocol::RemoteListing{
        {{"a.jpg", false, 3, 1700000000000, true, false, std::nullopt}}, 2500, 1000};
  };
  r.search = [s](std::string v, std::string share, std::string path, std::string q, std::int64_t offset,
                 std::int64_t limit) -> asio::awaitable<Result<protocol::SearchResult>> {
    s->Add("search " + v + " " + share + " " + path + " " + q + " " + std::to_string(offset) + " " +
           std::to_string(limit));
    if (auto e = s->Failure()) co_return *e;
    co_return protocol::SearchResult{{{"b.jpg", false, 1, 2, false, false, "trip"}}, 1, 0, true};
  };
  r.search_all = [s](std::string v, std::string q,
                     std::int64_t limit) -> asio::awaitable<Result<std::vector<app::shares::SearchGroup>>> {
    s->Add("search-all " + v + " " + q + " " + std::to_string(limit));
    if (auto e = s->Failure()) co_return *e;
    co_return std::vector<app::shares::SearchGroup>{
        {"s1", "Photos", {{"c.jpg", false, 1, 2, false, false, ""}}, 1, 0, false}};
  };
  r.fetch = [s](std::string v, std::string share,
                std::vector<std::string> paths) -> asio::awaitable<Result<std::int64_t>> {
    std::string c = "fetch " + v + " " + share;
    for (const auto& p : paths) c += " " + p;
    s->Add(c);
    if (auto e = s->Failure()) co_return *e;
    // Ten for each path, so two paths answer 20 and the route cannot pass by counting the paths
    // itself.
    co_return static_cast<std::int64_t>(paths.size()) * 10;
  };
  r.image = [s](runtime::Context, std::string v, std::string share, std::string path,
                std::string kind) -> asio::awaitable<Result<Bytes>> {
    s->Add("image " + v + " " + share + " " + path + " " + kind);
    if (auto e = s->Failure()) co_return *e;
    // These bytes are not valid UTF-8, so a route that handled the picture as text would not give
    // them back unchanged.
    co_return Bytes{0xff, 0xd8, 0xff, 0xd9};
  };
  return r;
}

// Puts a file-backed share store and the scripted remote actions into the fixture's server. A
// derived fixture that overrides Tweak has to call this one, or the remote routes lose their
// script.
class SharesRouteTest : public ServerTest {
 protected:
  void Wire(app::Wiring& w) override {
    w.shares = [](app::App& a) { return app::shares::NewShareStore(a.root() + "/" + app::kSharesFile); };
  }
  void Tweak(ServerConfig& c) override { c.remote = Scripted(script_); }

  // Whether the bus was signalled since the last look.
  bool Signalled() { return bus_.signal->TryConsume(); }
  void SetUp() override {
    ServerTest::SetUp();
    // Subscribing needs app_, so the base has to be set up first.
    bus_ = app_->bus().Subscribe();
  }
  void TearDown() override {
    // The reverse of SetUp: the subscription ends while the app whose bus it listens to is still
    // there.
    bus_.unsubscribe();
    ServerTest::TearDown();
  }
  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. A body that does
  // not parse fails the test and yields a null value.
  json::Value Body(const LocalResponse& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }

  std::shared_ptr<RemoteScript> script_ = std::make_shared<RemoteScript>();
  app::BusSubscription bus_;
};

TEST_F(SharesRouteTest, OwnSharesAddChangeAndRemove) {
  fs::create_directories(Path("Pictures"));
  // The raw string after the path begins with a slash, so the folder is posted as "Pictures/". It
  // is stored without that slash, and the first case below posts it without one and is told it is
  // a duplicate.
  auto added = Send("POST", "/api/shares", R"({"path": ")" + Path("Pictures") + R"(/", "vumos": ["dev1"]})");
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added->status, 200) << added->body;
  const std::string id = Body(*added)["id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(Signalled());
  auto share = app_->shares().Get(id);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->path, Path("Pictures"));
  EXPECT_EQ(share->vumos, std::vector<std::string>{"dev1"});

  // The code is empty for a case that succeeds, which matches what ErrorOf gives for an empty
  // body.
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string code;
  };
  // The order counts, since the cases share one registry. The grants come before the rename, so
  // the checks after the loop see whether the rename kept them. In the NUL case the escape stands
  // in a raw string, so it is the server's JSON parser that turns it into a NUL.
  const Case cases[] = {
      {"twice", "POST", "/api/shares", R"({"path": ")" + Path("Pictures") + R"("})", 400, "share_duplicate"},
      {"a file", "POST", "/api/shares", R"({"path": ")" + Path("root/shares.json") + R"("})", 400,
       "share_path_invalid"},
      {"relative", "POST", "/api/shares", R"({"path": "Pictures"})", 400, "share_path_invalid"},
      {"a NUL", "POST", "/api/shares", R"({"path": ")" + Path("Pictures") + R"(\u0000/x"})", 400,
       "share_path_invalid"},
      {"not JSON", "POST", "/api/shares", "{", 400, "invalid_request"},
      {"grants", "POST", "/api/shares/" + id, R"({"vumos": ["dev1", "dev2"], "writers": ["dev2", "dev3"]})",
       204, ""},
      {"renamed", "POST", "/api/shares/" + id, R"({"name": "  Holidays "})", 204, ""},
      {"bad name", "POST", "/api/shares/" + id, R"({"name": "a\nb"})", 400, "share_name_invalid"},
      {"unknown", "POST", "/api/shares/ffff", R"({"name": "x"})", 400, "share_unknown"},
      {"remove unknown", "POST", "/api/shares/ffff/remove", "", 400, "share_unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send(c.method, c.target, c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(ErrorOf(*r), c.code);
    // Signalled runs in every round, so it also clears the signal before the next case.
    EXPECT_EQ(Signalled(), c.status < 300) << "the bus is signalled after a change only";
  }
  share = app_->shares().Get(id);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->name, "Holidays");
  // The rename carried no "vumos", and the earlier grants are still here: an update leaves alone
  // the keys it does not name.
  EXPECT_EQ(share->vumos, (std::vector<std::string>{"dev1", "dev2"}));
  // The request named dev2 and dev3 as writers, but dev3 is not among the devices the folder is
  // shared with and is dropped.
  EXPECT_EQ(share->writers, std::vector<std::string>{"dev2"});
  // The refused posts to the same route added nothing.
  EXPECT_EQ(app_->shares().List().size(), 1u);

  auto removed = Send("POST", "/api/shares/" + id + "/remove", "");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->status, 204);
  EXPECT_TRUE(Signalled());
  EXPECT_FALSE(app_->shares().Get(id));
}

TEST_F(SharesRouteTest, RemoteCallsAndTheirAnswers) {
  // An empty json means that the reply's body is not compared for that case.
  struct Case {
    std::string method, target, body;
    std::string call;
    std::string json;
  };
  // The recorded lines show the decoding: %2F becomes a slash and + a space. An empty argument
  // still leaves its separator, so the list call without share and path has three spaces between
  // devB and 0.
  const Case cases[] = {
      {"GET", "/api/remote/devB/shares", "", "shares devB",
       R"({"shares":[{"id":"s1","name":"Photos"},{"id":"s2","name":"Docs","writable":true}]})"},
      {"GET", "/api/remote/devB/list?share=s1&path=Trip%2F2020&offset=1000&sort=newest", "",
       "list devB s1 Trip/2020 1000 newest",
       R"({"entries":[{"name":"a.jpg","dir":false,"size":3,"mtime":1700000000000,"image":true}],"total":2500,"next":1000})"},
      // Numbers that do not parse count as 0; absent parameters are empty.
      {"GET", "/api/remote/devB/list?offset=12x&sort=biggest", "", "list devB   0 biggest", ""},
      {"GET", "/api/remote/devB/search?share=s1&path=&q=plage+ete&offset=24&limit=24", "",
       "search devB s1  plage ete 24 24",
       R"({"entries":[{"name":"b.jpg","dir":false,"size":1,"mtime":2,"parent":"trip"}],"total":1,"next":0,"partial":true})"},
      {"GET", "/api/remote/devB/search-all?q=plage&limit=50", "", "search-all devB plage 50",
       R"({"groups":[{"share":"s1","name":"Photos","entries":[{"name":"c.jpg","dir":false,"size":1,"mtime":2,"parent":""}],"total":1,"next":0}]})"},
      {"GET", "/api/remote/devB/search-all?q=plage&limit=1", "", "search-all devB plage 1", ""},
      // A limit outside 1 to 50 searches with 12.
      {"GET", "/api/remote/devB/search-all?q=plage&limit=0", "", "search-all devB plage 12", ""},
      {"GET", "/api/remote/devB/search-all?q=plage&limit=51", "", "search-all devB plage 12", ""},
      {"GET", "/api/remote/devB/search-all?q=plage&limit=many", "", "search-all devB plage 12", ""},
      {"GET", "/api/remote/devB/search-all?q=plage", "", "search-all devB plage 12", ""},
      {"POST", "/api/remote/devB/fetch", R"({"share": "s1", "paths": ["a.jpg", "Trip"]})",
       "fetch devB s1 a.jpg Trip", R"({"queued":20})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // GET requests carry no body at all, which is not the same as an empty one.
    auto r = Send(c.method, c.target, c.method == "POST" ? std::optional<std::string>(c.body) : std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200) << r->body;
    // Comparing the whole list also shows that the route made exactly one call.
    EXPECT_EQ(script_->Take(), std::vector<std::string>{c.call});
    if (!c.json.empty()) {
      // Parsing and dumping again takes layout out of the comparison, such as a newline at the
      // end. The order of the keys still counts.
      EXPECT_EQ(json::Dump(Body(*r)), c.json);
    }
  }
  auto fetch_bad = Send("POST", "/api/remote/devB/fetch", "[1]");
  ASSERT_TRUE(fetch_bad.ok());
  EXPECT_EQ(fetch_bad->status, 400);
  EXPECT_TRUE(script_->Take().empty());
}

TEST_F(SharesRouteTest, RemoteFailuresAre502SaveARefusedSearch) {
  struct Case {
    std::string code, method, target;
    int status;
  };
  // The same code maps differently by route: share_request_invalid gives 400 on the two search
  // routes and 502 on list and image. The other codes here give 502.
  const Case cases[] = {
      {"vumo_offline", "GET", "/api/remote/devB/shares", 502},
      {"vumo_offline", "GET", "/api/remote/devB/list?share=s1", 502},
      {"share_denied", "GET", "/api/remote/devB/list?share=s1", 502},
      // A bad sort word is refused before anything is sent, and still a
      // remote route's failure.
      {"share_request_invalid", "GET", "/api/remote/devB/list?share=s1&sort=biggest", 502},
      {"share_request_invalid", "GET", "/api/remote/devB/search?share=s1&q=a", 400},
      {"share_request_invalid", "GET", "/api/remote/devB/search-all?q=a", 400},
      {"share_search_unsupported", "GET", "/api/remote/devB/search?share=s1&q=plage", 502},
      {"share_unreachable", "GET", "/api/remote/devB/search-all?q=plage", 502},
      {"vumo_receive_off_local", "POST", "/api/remote/devB/fetch", 502},
      {"share_request_invalid", "GET", "/api/remote/devB/image?share=s1&path=a.jpg&kind=big", 502},
      {"image_unsupported", "GET", "/api/remote/devB/image?share=s1&path=a.jpg&kind=thumb", 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.target);
    {
      std::lock_guard lk(script_->mu);
      // Replaces the failure of the round before, and nothing clears it in between.
      script_->fail = Error(c.code);
    }
    // The fetch body has to be well formed, or the route would refuse it itself and the scripted
    // failure would not be reached.
    auto r = Send(
        c.method, c.target,
        c.method == "POST" ? std::optional<std::string>(R"({"share":"s1","paths":["a"]})") : std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(ErrorOf(*r), c.code);
  }
}

TEST_F(SharesRouteTest, APictureIsKeptADayAndADroppedRequestIsNotAnswered) {
  auto r = Send("GET", "/api/remote/devB/image?share=s1&path=Trip%2Fa.jpg&kind=preview");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string("\xff\xd8\xff\xd9", 4));
  EXPECT_EQ(script_->Take(), std::vector<std::string>{"image devB s1 Trip/a.jpg preview"});
  // Asked through Ask, as the checks that follow are on headers.
  auto head = Ask("GET", "/api/remote/devB/image?share=s1&path=a.jpg&kind=thumb", WithToken());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-type"), "image/jpeg");
  // 86400 seconds are 24 hours; "private" keeps the picture out of shared caches.
  EXPECT_EQ(head->header("cache-control"), "private, max-age=86400");
  EXPECT_EQ(head->header("x-content-type-options"), "nosniff");

  // The page has gone by the time the picture comes: nothing is written.
  for (bool fails : {false, true}) {
    // The second round does the same with a failing call, since an error must not be written to a
    // page that has gone either.
    if (fails) {
      std::lock_guard lk(script_->mu);
      script_->fail = Error("share_unreachable");
    }
    // Built by hand and given straight to Handle, so that the context is already cancelled when
    // the route starts. The target is also split into path and query here.
    Request req;
    req.method = "GET";
    req.target = "/api/remote/devB/image?share=s1&path=a.jpg&kind=thumb";
    req.path = "/api/remote/devB/image";
    req.query = "share=s1&path=a.jpg&kind=thumb";
    req.headers = {{"Host", addr_}, {kTokenHeader, testing::kToken}};
    req.ctx = runtime::Context::Root(clock_);
    req.ctx.Cancel(Error("client_gone"));
    Response resp = runtime::testing::BlockOn(io_.executor(), server_->Handle(req));
    EXPECT_TRUE(resp.no_answer) << fails;
  }
}

// Headless, with a share root: only folders inside it may be shared, as
// they will be stored.
class HeadlessSharesRouteTest : public SharesRouteTest {
 protected:
  void Tweak(ServerConfig& c) override {
    // Keeps the scripted remote actions, which this override would otherwise replace.
    SharesRouteTest::Tweak(c);
    fs::create_directories(Path("root-share/a/b"));
    fs::create_directories(Path("outside"));
    c.headless = Headless{"", Path("root-share")};
  }
};

TEST_F(HeadlessSharesRouteTest, FoldersOutsideTheShareRootAreRefused) {
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("root-share/out").c_str()), 0);
  // The link l leads to root-share/a/b. For the kernel, l/../../outside goes up from b to a and to
  // root-share, and ends at root-share/outside. Cleaned as text, l/.. cancels out and the second
  // ".." leaves root-share, which gives the folder outside.
  ASSERT_EQ(::symlink(Path("root-share/a/b").c_str(), Path("root-share/l").c_str()), 0);
  for (const std::string& path : {Path("outside"), Path("root-share/out"), Path("root-share/../outside"),
                                  // ".." after a link: the kernel would stay inside, the
                                  // registry cleans it lexically to the folder outside.
                                  Path("root-share/l/../../outside")}) {
    SCOPED_TRACE(path);
    auto r = Send("POST", "/api/shares", R"({"path": ")" + path + R"("})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(ErrorOf(*r), "path_outside_share_root");
    // Looked at in each round, so a path that got through is reported under its own trace.
    EXPECT_TRUE(app_->shares().List().empty());
    EXPECT_FALSE(Signalled());
  }
  // Shows that the refusals above come from the place of the folders and not from headless mode as
  // such.
  auto inside = Send("POST", "/api/shares", R"({"path": ")" + Path("root-share/a") + R"("})");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside->status, 200) << inside->body;
  EXPECT_EQ(app_->shares().List().size(), 1u);
}

}  // namespace
}  // namespace vumo::ui
