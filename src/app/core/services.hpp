#pragma once
// The services that the application object owns but that later parts of the
// engine provide: each is a small interface here, with what the application
// object itself calls on it, and a do-nothing form that stands in until the
// real one is plugged in through Wiring. The real services grow their own
// methods; the application object only relies on these.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/context.hpp"

namespace vumo::app {

class App;
class Engine;

// The relay connection's state word ("connecting", "online", "offline",
// "setup", "clock_skew" or "forgotten"), its last error code and when it
// last changed.
struct RelayStatus {
  std::string word;
  std::string error;
  runtime::WallTime since{};
};

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  // The connection loop; returns when ctx ends.
  virtual boost::asio::awaitable<void> Run(runtime::Context ctx) = 0;
  virtual RelayStatus Status() const = 0;
};

// The shared-folder registry ("shares.json").
class ShareStore {
 public:
  virtual ~ShareStore() = default;
  // Loads the file; an error stops start-up.
  virtual Status Init() = 0;
};

// Code pairing, built in the state "idle".
class Pairing {
 public:
  virtual ~Pairing() = default;
};

// Photo backup ("photobackup.json").
class PhotoBackup {
 public:
  virtual ~PhotoBackup() = default;
  virtual Status Init() = 0;
  // Writes the file when it has unsaved changes.
  virtual Status Flush() = 0;
};

// Discovery and exchanges on the local network.
class Nearby {
 public:
  virtual ~Nearby() = default;
  // Ticks until ctx ends.
  virtual boost::asio::awaitable<void> Run(runtime::Context ctx) = 0;
};

// One-time exchanges with devices that are not linked.
class Once {
 public:
  virtual ~Once() = default;
};

// Invitations ("invites.json").
class Invites {
 public:
  virtual ~Invites() = default;
  virtual Status Init() = 0;
};

// The family ("family.json").
class Family {
 public:
  virtual ~Family() = default;
  virtual Status Init() = 0;
};

// The thumbnail cache in the folder "thumbs" of the data root.
class ThumbCache {
 public:
  virtual ~ThumbCache() = default;
  // Trims the cache at once and then periodically until ctx ends.
  virtual boost::asio::awaitable<void> Run(runtime::Context ctx) = 0;
};

// How the later parts of the engine attach to the application object. New
// calls the builders in its fixed order, each with the application object
// as built so far (stores and earlier services are in place); Run starts the
// loops in its fixed order. An empty member means the service or loop is not
// there yet: New puts the do-nothing form in its place, and Run skips the
// loop. Each loop ends when its context ends.
struct Wiring {
  using Loop = std::function<boost::asio::awaitable<void>(App&, runtime::Context)>;
  template <class T>
  using Builder = std::function<Result<std::shared_ptr<T>>(App&)>;

  Builder<ShareStore> shares;
  Builder<ThumbCache> thumbs;
  Builder<RelayClient> relay;
  Builder<Pairing> pairing;
  Builder<PhotoBackup> backup;
  Builder<Nearby> nearby;
  Builder<Once> once;
  Builder<Invites> invites;
  Builder<Family> family;
  // The outgoing queue, scheduler and job control, built last, once every
  // service it may link to exists. None: an engine without links.
  Builder<Engine> engine;

  // Started and awaited by Run before any loop; its error is logged.
  std::function<boost::asio::awaitable<Status>(App&, runtime::Context)> start_direct;
  Loop ready;          // path readiness
  Loop enroll;         // automatic enrolment
  Loop watch_relay;    // relay-outage watch
  Loop watch_network;  // network-change watch
  Loop tune;           // concurrency tuner
  Loop demo;           // demo invitations of a headless server
  Loop part_sweep;     // abandoned part files
  // Clears the spool of files no job needs; blocking, run on the worker pool.
  std::function<void(App&)> clean_spool;
  // The scheduler, run by Run on its own task until the context ends. When
  // empty, Run waits for the end of the context, taking kicks as they come.
  Loop schedule;
};

// The do-nothing forms.
std::shared_ptr<RelayClient> NewIdleRelayClient();
std::shared_ptr<ShareStore> NewEmptyShareStore();
std::shared_ptr<Pairing> NewIdlePairing();
std::shared_ptr<PhotoBackup> NewIdlePhotoBackup();
std::shared_ptr<Nearby> NewIdleNearby();
std::shared_ptr<Once> NewIdleOnce();
std::shared_ptr<Invites> NewEmptyInvites();
std::shared_ptr<Family> NewEmptyFamily();
std::shared_ptr<ThumbCache> NewIdleThumbCache();

}  // namespace vumo::app
