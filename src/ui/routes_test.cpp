/*
 * Calls the routes for jobs, sending, uploads, settings, setup, staged paths and desktop actions,
 * and checks the reply together with what the request left behind. Desktop actions go to a
 * recording desktop that writes them to a file, and relay calls go to lambdas that note their
 * arguments and return a preset answer. Tables of cases run in order against one app, so the state
 * left by one row is what the next one meets. Relay notes are emptied when read, while the desktop
 * record grows through a test and is compared as a whole.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/engine/engine.hpp"
#include "protocol/identity.hpp"
#include "ui/server_fixture.hpp"

namespace vumo::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Headers;
using testing::kToken;
using testing::RawConn;
using testing::RequestText;
using testing::ServerTest;

// Gives "" for a body that is no JSON object or has no "error", so the tables can use "" for
// success. That alone does not prove success, which is why the status is checked beside it.
std::string ErrorOf(const LocalResponse& r) {
  auto v = json::Parse(r.body);
  if (!v.ok() || !v->is_object() || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

// An output stream does not create folders, so the parents are made first. An existing file is
// overwritten.
void Touch(const std::string& path, const std::string& text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// What setup and settings asked of the relay.
struct RelayCalls {
  std::mutex mu;
  std::vector<std::string> calls;
  // What both registering calls return. It keeps its value until a test sets another, also across
  // requests.
  Status answer = Ok();
  void Add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Empties the list as it reads, so each case is compared with its own calls only.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

// Replaces the desktop and the relay with recorders, so tests can compare exactly what the routes
// asked of them.
class RoutesTest : public ServerTest {
 protected:
  void Tweak(ServerConfig& c) override {
    picks_ = Path("picks");
    c.desktop = desktop::NewRecordingDesktop({record_, picks_, false});
    // The lambdas keep a plain pointer to the fixture, so the server must not call them once it is
    // gone.
    c.relay.register_device = [this](runtime::Context, std::string url, std::string name,
                                     std::string key) -> boost::asio::awaitable<Status> {
      // The brackets make an empty join key visible as [].
      relay_.Add("register " + url + " " + name + " [" + key + "]");
      co_return relay_.answer;
    };
    c.relay.register_invite = [this](runtime::Context, std::string url, std::string name,
                                     seal::InviteSecret secret) -> boost::asio::awaitable<Status> {
      // The secret is noted in its text form, so a test can compare it with the code it sent.
      relay_.Add("invite " + url + " " + name + " " + seal::InviteCode(secret));
      co_return relay_.answer;
    };
    c.relay.reconnect = [this] { relay_.Add("reconnect"); };
  }

  Result<LocalResponse> Post(const std::string& path, const std::string& body = "{}") {
    return Send("POST", path, body);
  }
  // A record file that was not made reads as "", so an empty result means that no desktop action
  // was recorded.
  std::string Recorded() {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A device in the book that files can be sent to.
  std::string Peer() {
    // A fresh identity on each call, so two peers in one test would not be the same device. The ID
    // returned is what the request bodies name.
    auto id = protocol::NewIdentity();
    EXPECT_TRUE(id.ok());
    EXPECT_TRUE(app_->vumos().Add(id->Card("Peer")).ok());
    return id->ID();
  }
  // The name starts out equal to the id. It is copied from j.id because the parameter has already
  // been moved from.
  app::Job MakeJob(std::string id, std::string direction, std::string state, std::string group = "") {
    app::Job j;
    j.id = std::move(id);
    j.direction = std::move(direction);
    j.state = std::move(state);
    j.group_id = std::move(group);
    j.vumo_id = "peer";
    j.name = j.id;
    return j;
  }
  // "(gone)" stands for a job that is no longer in the list, so removal can be compared like a
  // state.
  std::string StateOf(const std::string& id) {
    auto j = app_->jobs().Get(id);
    return j ? j->state : "(gone)";
  }

  std::string picks_;
  RelayCalls relay_;
};

TEST_F(RoutesTest, JobActionsFollowTheTable) {
  const std::string saved = Path("Downloads/got.txt");
  Touch(saved);
  app::Job done_in = MakeJob("in1", "in", "done");
  done_in.saved_as = saved;
  // Its saved file is not created, which is what makes opening it answer file_missing.
  app::Job gone_in = MakeJob("in2", "in", "done");
  gone_in.saved_as = Path("Downloads/deleted.txt");
  // A spooled upload has only the app's own copy of the file, and opening it is refused.
  app::Job upload = MakeJob("up", "out", "queued");
  upload.spooled = true;
  upload.source_path = Path("root/spool/x");
  // An outgoing job that is not spooled opens its source, here the same existing file that in1
  // saved.
  app::Job plain = MakeJob("out1", "out", "done");
  plain.source_path = saved;
  app_->jobs().Add({done_in, gone_in, upload, plain, MakeJob("q", "out", "queued")});

  // The first rows fix the order of checks: an unknown action is 404 even for an unknown job,
  // while a known action on an unknown job is 400. Action names are case-sensitive, so "Pause" is
  // unknown. The rows for q build on each other and end with remove, after which the job can no
  // longer be found.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/jobs/nope/frobnicate", 404, "unknown_action"},
      {"/api/jobs/in1/Pause", 404, "unknown_action"},
      {"/api/jobs/nope/pause", 400, "job_unknown"},
      {"/api/jobs/in1/pause", 400, "job_state_invalid"},
      {"/api/jobs/up/open", 400, "job_state_invalid"},
      {"/api/jobs/in2/open", 400, "file_missing"},
      {"/api/jobs/nope/reveal", 400, "job_unknown"},
      {"/api/jobs/in1/reveal", 204, ""},
      {"/api/jobs/out1/open", 204, ""},
      {"/api/jobs/q/pause", 204, ""},
      {"/api/jobs/q/resume", 204, ""},
      {"/api/jobs/q/cancel", 204, ""},
      {"/api/jobs/q/remove", 204, ""},
  };
  for (const Case& c : cases) {
    auto r = Post(c.path, "");
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << r->body;
    EXPECT_EQ(ErrorOf(*r), c.error) << c.path;
  }
  EXPECT_EQ(StateOf("q"), "(gone)");
  // Just the two accepted desktop actions are on record, in table order; the refused ones did not
  // reach the desktop.
  EXPECT_EQ(Recorded(), "reveal " + saved + "\nopen " + saved + "\n");
}

TEST_F(RoutesTest, GroupActionsWalkTheMembers) {
  app::Job running = MakeJob("g1", "out", "running", "g");
  app::Job queued = MakeJob("g2", "out", "queued", "g");
  app::Job done = MakeJob("g3", "out", "done", "g");
  app_->jobs().Add({running, queued, done});

  // An unknown group is 404 with job_unknown, where an unknown single job gives 400 with the same
  // code. "open" exists for jobs but not for groups.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/groups/none/cancel", 404, "job_unknown"},
      {"/api/groups/g/open", 404, "unknown_action"},
      {"/api/groups/g/explode", 404, "unknown_action"},
      {"/api/groups/g/reveal", 204, ""},  // no finished incoming member: nothing shown
  };
  for (const Case& c : cases) {
    auto r = Post(c.path, "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(ErrorOf(*r), c.error) << c.path;
  }
  EXPECT_EQ(Recorded(), "");
  EXPECT_EQ(StateOf("g2"), "queued");  // the refused actions touched nothing

  // The group holds a finished member, and the request still succeeds: the running and queued
  // members are canceled and the done one keeps its state.
  auto r = Post("/api/groups/g/cancel", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(StateOf("g1"), "canceled");
  EXPECT_EQ(StateOf("g2"), "canceled");
  EXPECT_EQ(StateOf("g3"), "done");

  // A received folder: the member a/b/c.txt saved at D/G/a/b/c.txt shows D/G/a.
  app::Job first = MakeJob("h1", "in", "running", "h");
  app::Job deep = MakeJob("h2", "in", "done", "h");
  deep.name = "a/b/c.txt";
  deep.saved_as = Path("D/G/a/b/c.txt");
  // Also finished and incoming, but second in line: the reveal takes the first such member and
  // shows one place only. h1 comes earlier still and is passed over because it is running.
  app::Job later = MakeJob("h3", "in", "done", "h");
  later.name = "z.txt";
  later.saved_as = Path("D/G/z.txt");
  app_->jobs().Add({first, deep, later});
  r = Post("/api/groups/h/reveal", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  // The earlier reveal recorded nothing, so this line is the whole record.
  EXPECT_EQ(Recorded(), "reveal " + Path("D/G/a") + "\n");
}

TEST_F(RoutesTest, ClearRemovesFinishedJobs) {
  // One job still waiting between two that have ended. A failed job counts as finished, and the
  // direction makes no difference.
  app_->jobs().Add(
      {MakeJob("a", "out", "done"), MakeJob("b", "out", "queued"), MakeJob("c", "in", "failed")});
  auto r = Post("/api/jobs-clear", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(StateOf("a"), "(gone)");
  EXPECT_EQ(StateOf("b"), "queued");
  EXPECT_EQ(StateOf("c"), "(gone)");
}

TEST_F(RoutesTest, SendQueuesAllOrNothing) {
  const std::string peer = Peer();
  Touch(Path("files/a.txt"));
  Touch(Path("files/b.txt"));
  // The first row mixes two good files with a missing one, and the good ones must not be queued. A
  // relative path is refused although files/a.txt exists under the test's folder.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"vumo_id":")" + peer + R"(","paths":[")" + Path("files/a.txt") + R"(",")" + Path("files/b.txt") +
           R"(",")" + Path("files/missing") + R"("]})",
       400, "source_invalid"},
      {R"({"vumo_id":")" + peer + R"(","paths":["files/a.txt"]})", 400, "source_invalid"},
      {R"({"vumo_id":")" + peer + R"(","paths":[]})", 400, "nothing_to_send"},
      {R"({"vumo_id":"stranger","paths":[")" + Path("files/a.txt") + R"("]})", 400, "vumo_unknown"},
      {R"({"vumo_id":")" + peer + R"(","paths":"/x"})", 400, "invalid_request"},
      // The system would read the path up to the NUL; the queue would clean
      // it to files/a.txt.
      {R"({"vumo_id":")" + peer + R"(","paths":[")" + Path("files/x") + R"(\u0000/../a.txt"]})", 400,
       "invalid_request"},
  };
  for (const Case& c : cases) {
    auto r = Post("/api/send", c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(ErrorOf(*r), c.error) << c.body;
  }
  // Counted after the whole table, so a job left by one of the refused requests would show here.
  int jobs = 0;
  app_->jobs().ReadEach([&jobs](const app::Job&) { ++jobs; });
  EXPECT_EQ(jobs, 0);

  auto ok = Post("/api/send", R"({"vumo_id":")" + peer + R"(","paths":[")" + Path("files/a.txt") + R"(",")" +
                                  Path("files/b.txt") + R"("]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"queued\":2}\n");
}

TEST_F(RoutesTest, UploadsSpoolTheBodyOrLeaveNothing) {
  const std::string peer = Peer();
  app_->engine().CleanSpool();
  const std::string spool = app_->spool();
  // Counts by walking the list, since an upload's job id is known only from its reply.
  auto count_jobs = [this] {
    int n = 0;
    app_->jobs().ReadEach([&n](const app::Job&) { ++n; });
    return n;
  };

  // The raw connection sends the request text as it is given, so the host and the token have to be
  // among these headers.
  Headers h = {{"Host", addr_}, {kTokenHeader, kToken}, {"Content-Type", "application/octet-stream"}};
  struct Case {
    std::string query;
    int status;
    std::string error;
  } refused[] = {
      {"vumo_id=stranger&name=a.txt", 400, "vumo_unknown"},
      {"vumo_id=" + peer + "&name=a.txt&share=s1&dir=..%2Fup", 400, "dest_invalid"},
  };
  for (const Case& c : refused) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(RequestText("POST", "/api/upload?" + c.query, h, std::string("hello"))));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.query;
    // Searches the text for the code, since this reply is not the type that ErrorOf takes.
    EXPECT_NE(reply->body.find(c.error), std::string::npos) << reply->body;
  }
  EXPECT_EQ(count_jobs(), 0);

  {
    RawConn conn(port_);
    ASSERT_TRUE(
        conn.Send(RequestText("POST", "/api/upload?vumo_id=" + peer + "&name=dir%2Fnote.txt&group_id=G1", h,
                              std::string("hello world"))));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    auto v = json::Parse(reply->body);
    ASSERT_TRUE(v.ok());
    auto job = app_->jobs().Get((*v)["id"].get<std::string>());
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->spooled);
    // "hello world" is 11 bytes; the size comes from the body received, as the query names none.
    EXPECT_EQ(job->size, 11);
    EXPECT_EQ(job->group_id, "G1");
  }

  // A client that leaves halfway: the partial spool file goes, no job stays.
  const std::size_t before = std::distance(fs::directory_iterator(spool), fs::directory_iterator());
  {
    RawConn conn(port_);
    // Announces 1000000 bytes but sends 70000, so the server has written part of the file and
    // still waits for 930000 bytes when the connection ends.
    std::string head = "POST /api/upload?vumo_id=" + peer + "&name=big.bin HTTP/1.1\r\nHost: " + addr_ +
                       "\r\nX-Vumo-Token: " + kToken + "\r\nContent-Length: 1000000\r\n\r\n";
    ASSERT_TRUE(conn.Send(head + std::string(70000, 'z')));
    bool grew = false;
    // Up to 2000 waits of 5 ms, about 10 seconds. The connection has to stay open until the file
    // is seen, or the check after it could pass without a file ever having been made.
    for (int i = 0; i < 2000 && !grew; ++i) {
      grew = static_cast<std::size_t>(
                 std::distance(fs::directory_iterator(spool), fs::directory_iterator())) > before;
      if (!grew) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(grew) << "no spool file was made";
  }
  bool cleaned = false;
  // The connection closed at the end of the block above, and the server notices in its own time,
  // so this waits up to about 20 seconds. It compares with the count taken before, as the finished
  // upload may still have its file there.
  for (int i = 0; i < 4000 && !cleaned; ++i) {
    cleaned = static_cast<std::size_t>(
                  std::distance(fs::directory_iterator(spool), fs::directory_iterator())) == before;
    if (!cleaned) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(cleaned) << "the partial spool file stayed";
  // The one job is the finished upload from before; the broken one added none.
  EXPECT_EQ(count_jobs(), 1);
}

TEST_F(RoutesTest, SettingsApplyAllOrNothingAndReachTheRelayOnlyWhenNeeded) {
  // Each row lists the relay calls it must cause, and an empty list means that the relay must not
  // be contacted.
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::vector<std::string> relay;
    bool enrols_now = false;  // the enrolment loop is woken for the new address
  } cases[] = {
      {R"({"language":"en"})", 200, "", {}},
      {R"({"device_name":"Renamed"})", 200, "", {}},  // not registered: stored only
      {R"({"concurrency":9,"language":"fr"})", 400, "concurrency_invalid", {}},
      {R"({"concurrency":"2"})", 400, "invalid_request", {}},
      {R"({"direct_port":1.5})", 400, "invalid_request", {}},
      {R"({"language":"de"})", 400, "language_invalid", {}},
      {R"({"server_url":"http://127.0.0.1:9"})", 200, "", {"reconnect"}, true},
      {R"({"server_url":"http://127.0.0.1:9/"})", 200, "", {}},  // the same address
  };
  for (const Case& c : cases) {
    // Set again before each case, because the row with a new address clears it. A row that leaves
    // the address alone must find it still true.
    app_->enrollManual = true;
    auto r = Post("/api/settings", c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.body << " " << r->body;
    EXPECT_EQ(ErrorOf(*r), c.error) << c.body;
    EXPECT_EQ(relay_.Take(), c.relay) << c.body;
    // Consumes the wake-up, so one caused by this case cannot be taken for the next one's.
    EXPECT_EQ(app_->enrollWake().TryConsume(), c.enrols_now) << c.body;
    // A refusal by the former relay says nothing of a new one.
    EXPECT_EQ(app_->enrollManual.load(), !c.enrols_now) << c.body;
  }
  // The refused row with concurrency 9 also carried the valid language "fr". That the language is
  // still "en" shows that nothing of a refused request is stored. The address with a slash at its
  // end was stored without it, and so counted as unchanged.
  const app::Settings s = app_->settings().Get();
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.concurrency, 0);
  EXPECT_EQ(s.device_name, "Renamed");
  EXPECT_EQ(s.server_url, "http://127.0.0.1:9");

  // Registered: a new name is published; a refusal only is logged.
  ASSERT_TRUE(app_->settings().SetRegistered(true).ok());
  // The relay refuses, yet the request below must answer 200: the new name is saved here whether
  // or not it could be published.
  relay_.answer = Error("relay_unreachable");
  auto r = Post("/api/settings", R"({"device_name":"Other"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(relay_.Take(), std::vector<std::string>{"register http://127.0.0.1:9 Other []"});
}

TEST_F(RoutesTest, SetupRegistersPlainlyOrThroughAnInvitation) {
  const std::string code = seal::InviteCode(seal::NewInviteSecret());
  // Answer is what the relay is set to return; rows with an empty relay list must be refused
  // before it is asked.
  struct Case {
    std::string body;
    Status answer;
    int status;
    std::string error;
    std::vector<std::string> relay;
  } cases[] = {
      {R"({"server_url":"ftp://relay.example","device_name":"Box"})", Ok(), 400, "server_url_invalid", {}},
      {R"({"server_url":"relay.example","device_name":"   "})", Ok(), 400, "device_name_invalid", {}},
      {R"({"server_url":"relay.example","device_name":"Box","join_key":"vumo-invite-???"})",
       Ok(),
       400,
       "invite_code_invalid",
       {}},
      {R"({"server_url":"relay.example/","device_name":"Box","join_key":" wrong "})",
       Error("join_key_invalid"),
       400,
       "join_key_invalid",
       {"register https://relay.example Box [wrong]"}},
      {R"({"server_url":"relay.example","device_name":"Box","join_key":"see https://r/i#)" + code + R"("})",
       Ok(),
       200,
       "",
       {"invite https://relay.example Box " + code, "reconnect"}},
      {R"({"server_url":" https://relay.example ","device_name":" Box "})",
       Ok(),
       200,
       "",
       {"register https://relay.example Box []", "reconnect"}},
  };
  for (const Case& c : cases) {
    relay_.answer = c.answer;
    // Taken anew in each round, so a refused row is compared with the state just before it,
    // whatever the rows above did.
    const app::Settings before = app_->settings().Get();
    auto r = Post("/api/setup", c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.body << " " << r->body;
    EXPECT_EQ(ErrorOf(*r), c.error) << c.body;
    // The order in the list counts: the reconnect follows a successful registration, and a refused
    // one is not followed by it.
    EXPECT_EQ(relay_.Take(), c.relay) << c.body;
    const app::Settings after = app_->settings().Get();
    if (c.status != 200) {
      EXPECT_EQ(after, before) << "a refused setup changed the settings: " << c.body;
    } else {
      EXPECT_TRUE(after.registered);
      EXPECT_EQ(after.server_url, "https://relay.example");
      EXPECT_EQ(after.device_name, "Box");
      auto v = json::Parse(r->body);
      ASSERT_TRUE(v.ok());
      EXPECT_TRUE(v->contains("me"));
    }
  }
}

TEST_F(RoutesTest, StagedPathsAreSentOnceAndKeptAfterAFailure) {
  const std::string peer = Peer();
  Touch(Path("files/a.txt"));
  // The stage gets an id in its answer, and the later requests name the stage by it.
  auto staged = StageNow(R"({"paths":[")" + Path("files/a.txt") + R"("]})");
  ASSERT_TRUE(staged.ok());
  ASSERT_EQ(staged->status, 200);
  auto answer = json::Parse(staged->body);
  ASSERT_TRUE(answer.ok());
  const std::string id = (*answer)["id"].get<std::string>();

  // Nearby and one-time sends take the request's paths and then the
  // stage's, and leave the stage in place.
  auto chosen = server_->chosenPaths({"/own"}, id);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(chosen));
  EXPECT_EQ(std::get<0>(chosen), (std::vector<std::string>{"/own", Path("files/a.txt")}));
  auto unknown = server_->chosenPaths({"/own"}, "nope");
  ASSERT_TRUE(std::holds_alternative<Response>(unknown));
  EXPECT_EQ(std::get<1>(unknown).status, 404);
  EXPECT_EQ(std::get<1>(unknown).body, "{\"error\":\"stage_unknown\"}\n");

  auto bad = Post("/api/stage/" + id + "/send", R"({"vumo_id":"stranger"})");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(ErrorOf(*bad), "vumo_unknown");
  // The stage outlives the failed send, so the same id can be used again with another device.
  EXPECT_EQ(Send("GET", "/api/stage/" + id)->status, 200);

  auto sent = Post("/api/stage/" + id + "/send", R"({"vumo_id":")" + peer + R"("})");
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->body, "{\"queued\":1}\n");
  // A successful send uses up the stage, so sending again answers 404 and does not queue the file
  // twice.
  EXPECT_EQ(Send("GET", "/api/stage/" + id)->status, 404);
  auto again = Post("/api/stage/" + id + "/send", R"({"vumo_id":")" + peer + R"("})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(ErrorOf(*again), "stage_unknown");
}

TEST_F(RoutesTest, PickUsesTheKindsChooserAndPrompt) {
  // One line for each time a chooser is opened, with tabs between the paths. The cases take them
  // in order: /a and /b, an empty choice, /one and /two, then a chooser that is unavailable.
  // Adding or moving a case that opens a chooser shifts the lines for those after it.
  std::ofstream(picks_) << "/a\t/b\n\n/one\t/two\nunavailable\n";
  struct Case {
    std::string kind;
    int status;
    std::string body;
  } cases[] = {
      {"files", 200, R"({"paths":["/a","/b"]})"},
      {"share_dir", 200, R"({"paths":[]})"},
      {"download_dir", 200, R"({"paths":["/one"]})"},
      {"folders", 503, R"({"error":"picker_unavailable"})"},
      {"images", 400, R"({"error":"invalid_request"})"},
  };
  for (const Case& c : cases) {
    auto r = Post("/api/pick", R"({"kind":")" + c.kind + R"("})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.kind;
    EXPECT_EQ(r->body, c.body + "\n") << c.kind;
  }
  // Four lines for five cases: the unknown kind is refused before a chooser opens. share_dir and
  // download_dir use the same folder chooser and differ in the prompt.
  EXPECT_EQ(Recorded(),
            "pick-files Choisir les fichiers à envoyer\npick-folder Dossier à partager\n"
            "pick-folder Dossier de réception\npick-folders Choisir les dossiers à envoyer\n");
}

TEST_F(RoutesTest, OpenURLTakesOnlyWebLinksWithAHost) {
  // The opened text is the address as rewritten, not as posted: spaces and quotes are
  // percent-encoded and the scheme is put in lower case, while the host keeps its capitals.
  struct Case {
    std::string url;
    int status;
    std::string opened;  // "" when refused
  } cases[] = {
      {"https://example.org/a b?q=\"x\"#top", 204, "https://example.org/a%20b?q=%22x%22#top"},
      {"HTTP://Example.org:8080", 204, "http://Example.org:8080"},
      {"javascript:alert(1)", 400, ""},
      {"file:///etc/passwd", 400, ""},
      {"mailto:someone@example.org", 400, ""},
      {"example.org", 400, ""},
      {"https://", 400, ""},
      {"https:///path", 400, ""},
      {"https://host:port/", 400, ""},
  };
  std::string want;
  for (const Case& c : cases) {
    // Dumped as JSON instead of pasted into a string, because the first address contains quotes
    // that need escaping.
    auto r = Post("/api/open-url", json::Dump(json::Value{{"url", c.url}}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.url;
    if (c.status == 400) {
      EXPECT_EQ(ErrorOf(*r), "url_invalid") << c.url;
    }
    // Collects the accepted addresses in order, so the final comparison also proves that no
    // refused one reached the desktop.
    if (!c.opened.empty()) want += "open " + c.opened + "\n";
  }
  EXPECT_EQ(Recorded(), want);
}

TEST_F(RoutesTest, DownloadsFolderIsMadeAndOpenedAndAutostartIsUnsupported) {
  // Does not exist yet, and has a space and accents in its name, so the route must both create it
  // and pass it on unchanged.
  const std::string dir = Path("Mes téléchargements");
  app::SettingsUpdate up;
  up.download_dir = dir;
  ASSERT_TRUE(app_->settings().Update(up).ok());
  auto r = Post("/api/open-downloads", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(Recorded(), "open " + dir + "\n");

  // The body is well formed, so the 400 is about the device and not about the shape of the
  // request.
  auto a = Post("/api/autostart", R"({"enabled":true})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(ErrorOf(*a), "autostart_unsupported");
}

// Runs the same recorders without a desktop of its own, with share as the root that paths must
// stay in and a link in it, escape, that leads out.
class HeadlessRoutesTest : public RoutesTest {
 protected:
  void Tweak(ServerConfig& c) override {
    RoutesTest::Tweak(c);
    fs::create_directories(Path("share/inside"));
    fs::create_directories(Path("outside"));
    fs::create_symlink(Path("outside"), Path("share/escape"));
    c.headless = Headless{"", Path("share")};
  }
};

TEST_F(HeadlessRoutesTest, DesktopActionsAreUnavailableAndPathsStayInTheShareRoot) {
  // The job and the group named x do not exist, and the posted body fits just the pick route. The
  // answer is 403 all the same, so the refusal comes before ids and bodies are looked at.
  const char* desktop_routes[] = {"/api/pick",        "/api/open-downloads", "/api/autostart",
                                  "/api/focus",       "/api/open-url",       "/api/quit",
                                  "/api/jobs/x/open", "/api/groups/x/reveal"};
  for (const char* path : desktop_routes) {
    auto r = Post(path, R"({"kind":"files"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_EQ(ErrorOf(*r), "unavailable_on_server") << path;
  }
  // A path need not exist to be allowed, as share/inside/not-yet/file shows. One that looks inside
  // by its text is still refused when a link on the way leads out, and a blank path is not taken
  // for the root.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {Path("share"), true},
      {Path("share/inside"), true},
      {Path("share/inside/not-yet/file"), true},
      {Path("share/../outside"), false},
      {Path("share/escape/file"), false},
      {Path("outside"), false},
      {"  ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_->allowedPath(c.path), c.allowed) << c.path;
  }
  // What a route uses: the path cleaned once, judged in that form.
  struct Taken {
    // The paths are cleaned as text before links are followed: share/escape/../inside becomes
    // share/inside and is allowed, though escape leads out, while share/escape/f still goes
    // through the link and is refused. The NUL case gives its length, 12 bytes, because a plain C
    // string would end at the NUL and leave just the root.
    std::string path;
    std::string used;  // "" when refused with `code`
    std::string code;
  } taken[] = {
      {Path("share/./inside//x/"), Path("share/inside/x"), ""},
      {Path("share/escape/../inside"), Path("share/inside"), ""},
      {Path("share/escape/f"), "", "path_outside_share_root"},
      {Path("share") + std::string("\0/../outside", 12), "", "invalid_request"},
      {" ", "", "path_outside_share_root"},
  };
  for (const Taken& t : taken) {
    auto got = server_->localPath(t.path);
    if (t.used.empty()) {
      ASSERT_FALSE(got.ok()) << t.path;
      EXPECT_EQ(got.error().code(), t.code) << t.path;
    } else {
      ASSERT_TRUE(got.ok()) << t.path;
      EXPECT_EQ(*got, t.used) << t.path;
    }
  }
  // One path of the two is inside the root; the other is enough to refuse the whole stage.
  auto st =
      Post("/api/stage", R"({"paths":[")" + Path("share/inside") + R"(",")" + Path("outside") + R"("]})");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->status, 400);
  EXPECT_EQ(ErrorOf(*st), "path_outside_share_root");
  // The refused request must not leave a stage open that later paths could be added to.
  EXPECT_FALSE(server_->stages().collecting());
  auto set = Post("/api/settings", R"({"download_dir":")" + Path("outside") + R"("})");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(ErrorOf(*set), "path_outside_share_root");
  // The device x is unknown as well, yet the answer names the path, so paths are judged before the
  // device is looked up.
  auto send = Post("/api/send", R"({"vumo_id":"x","paths":[")" + Path("share/escape/f") + R"("]})");
  ASSERT_TRUE(send.ok());
  EXPECT_EQ(ErrorOf(*send), "path_outside_share_root");
}

}  // namespace
}  // namespace vumo::ui
