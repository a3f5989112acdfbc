// Approving and forgetting a device through the application object, which
// supplies what each step asks of the other services.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/peer_fixture.hpp"

namespace vumo::app::peertest {
namespace {

class BookOpsTest : public PeerAppTest {
 protected:
  Job OutJob(const std::string& id, const std::string& device, const std::string& state) {
    Job j;
    j.id = id;
    j.direction = "out";
    j.vumo_id = device;
    j.name = id + ".txt";
    j.state = state;
    return j;
  }
  std::string StateOf(const std::string& id) {
    auto j = app_->jobs().Get(id);
    return j ? j->state : "";
  }
  // The notes of the services the unlinking reaches, in order.
  std::vector<std::string> UnlinkNotes(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& n : notes_.Get()) {
      if (n == "release " + id || n == "sessions " + id || n == "kill " + id || n == "shares remove " + id) {
        out.push_back(n);
      }
    }
    return out;
  }
  Status Forget(const std::string& id) {
    return runtime::testing::BlockOn(io_.executor(), app_->ForgetVumo(id));
  }
};

TEST_F(BookOpsTest, ApproveVumoLinksTheWaitingDevice) {
  StartApp();
  Peer guest = Peer::New("Guest");
  ASSERT_TRUE(app_->vumos().AddPending(guest.card).ok());
  EXPECT_FALSE(app_->vumos().Get(guest.id()));
  relay_->Clear();
  BusSubscription sub = app_->bus().Subscribe();

  ASSERT_TRUE(app_->ApproveVumo(guest.id()).ok());
  EXPECT_TRUE(app_->vumos().Get(guest.id()));
  EXPECT_TRUE(app_->linkedVumo(guest.id()).has_value());
  EXPECT_NE(LogText().find("msg=\"device approved\" vumo=" + guest.id()), std::string::npos);
  EXPECT_TRUE(sub.signal->TryConsume());
  ASSERT_TRUE(relay_->WaitSent("hello", guest.id()));
  auto hello = protocol::DecodeBody<protocol::Hello>(relay_->SentOf("hello", guest.id()).front());
  ASSERT_TRUE(hello.ok());
  EXPECT_TRUE(hello->ask_reply);
  ASSERT_TRUE(relay_->WaitSent("watch"));
  auto watch = protocol::DecodeBody<protocol::Watch>(relay_->SentOf("watch").back());
  ASSERT_TRUE(watch.ok() && watch->ids.has_value());
  EXPECT_NE(std::find(watch->ids->begin(), watch->ids->end(), guest.id()), watch->ids->end());

  // An unknown device: refused, and nothing is sent.
  relay_->Clear();
  auto unknown = app_->ApproveVumo(Peer::New("Nobody").id());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), "vumo_unknown");
  EXPECT_TRUE(relay_->Sent().empty());
}

TEST_F(BookOpsTest, ForgetVumoUnlinksWhatHangsOnTheDevice) {
  StartApp();
  Peer laptop = Linked("Laptop");
  Peer other = Linked("Other");
  app_->jobs().Add({OutJob("j1", laptop.id(), "queued"), OutJob("j2", laptop.id(), "done"),
                    OutJob("j3", other.id(), "queued"), OutJob("j4", laptop.id(), "paused")});
  relay_->Clear();
  notes_.Clear();

  ASSERT_TRUE(Forget(laptop.id()).ok());
  // Its unfinished jobs are cancelled as the user's cancel does; the rest stay.
  EXPECT_EQ(StateOf("j1"), "canceled");
  EXPECT_EQ(StateOf("j4"), "canceled");
  EXPECT_EQ(StateOf("j2"), "done");
  EXPECT_EQ(StateOf("j3"), "queued");
  EXPECT_FALSE(app_->vumos().Known(laptop.id()));
  EXPECT_TRUE(app_->vumos().Get(other.id()));
  EXPECT_EQ(UnlinkNotes(laptop.id()),
            (std::vector<std::string>{"release " + laptop.id(), "sessions " + laptop.id(),
                                      "kill " + laptop.id(), "shares remove " + laptop.id()}));
  ASSERT_TRUE(relay_->WaitSent("watch"));
  auto watch = protocol::DecodeBody<protocol::Watch>(relay_->SentOf("watch").back());
  ASSERT_TRUE(watch.ok() && watch->ids.has_value());
  EXPECT_EQ(std::find(watch->ids->begin(), watch->ids->end(), laptop.id()), watch->ids->end());

  // Forgotten already: its family role is released again, then the book
  // refuses and nothing further runs.
  notes_.Clear();
  auto again = Forget(laptop.id());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), "vumo_unknown");
  EXPECT_EQ(UnlinkNotes(laptop.id()), std::vector<std::string>{"release " + laptop.id()});

  // The shares cannot be saved: that error is the result.
  notes_.Clear();
  shares_->fail = true;
  auto unsaved = Forget(other.id());
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error().code(), "io_error");
  EXPECT_EQ(UnlinkNotes(other.id()).back(), "shares remove " + other.id());
  EXPECT_FALSE(app_->vumos().Known(other.id()));
}

}  // namespace
}  // namespace vumo::app::peertest
