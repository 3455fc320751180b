// Watches of one key: a stream per watch, read by a task of the store that
// hands the decoded records to the watch's output.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/datastore/etcdv3.h"
#include "pkg/monitor/log.h"

namespace datastore {

// Opens a gRPC stream on one key and turns its events into records on an output channel. OpenWatch
// reads the key first, which tests that etcd answers and gives the revision to start from, then
// sends the create request and starts WatchTask in tasks_. There a reader thread moves responses
// from the stream into a queue, and the task's loop decodes them for the output. A fired stop
// leaves the output open; the loop's other ends close it.
core::Result<WatchChan> EtcdV3Storage::Watch(const KVObject& obj, StopSignal stop) {
  return OpenWatch(obj, std::move(stop), nullptr);
}

core::Result<WatchChan> EtcdV3Storage::WatchFromRead(const KVObject& obj, StopSignal stop, KVObjectPtr& current) {
  return OpenWatch(obj, std::move(stop), &current);
}

// A missing key is no error: the watch opens all the same, and current, when asked for, is left
// null.
core::Result<WatchChan> EtcdV3Storage::OpenWatch(const KVObject& obj, StopSignal stop, KVObjectPtr* current) {
  auto* ctor = dynamic_cast<const KVConstructor*>(&obj);
  if (ctor == nullptr) {
    return core::Errorf("watching object type %s: object does not implement KVConstructor interface", obj.TypeName())
        .WithKind(core::ErrorKind::kInvalid);
  }
  // The task outlives this call while obj belongs to the caller, so the task gets an object of its
  // own to make records from.
  KVObjectPtr proto = ctor->New();
  auto snap = SnapForCall();
  if (!snap.ok()) {
    return core::Errorf("[etcd]  client.Get error: %v", DownCause()).WithKind(core::ErrorKind::kUnavailable);
  }
  const Snapshot& s = *snap;
  std::string full = Key(obj.Key());
  etcdserverpb::RangeRequest req;
  req.set_key(full);
  etcdserverpb::RangeResponse resp;
  if (auto err = s.client->Range(s.scope(), options_.call_timeout, req, &resp)) {
    // Once the gate is cancelled, err may tell only of the cancelled call; DownCause names the
    // outage behind it.
    return core::Errorf("[etcd]  client.Get error: %v", s.gate->Cancelled() ? DownCause() : err)
        .WithKind(core::ErrorKind::kUnavailable);
  }
  if (current != nullptr) {
    current->reset();
    if (resp.kvs_size() > 0) {
      // a value that is no record is skipped, as in the watch's events
      KVObjectPtr rec = ctor->New();
      if (rec->SetValue(resp.kvs(0).value())) {
        monitor::Errorf("Could not set watch value = %s for key %s", resp.kvs(0).value(), full);
      } else {
        // The index is the key's own last change, not the store's revision: a key changed at 40
        // and read at 57 gets index 40, while its watch starts at 58.
        rec->SetIndex(static_cast<uint64_t>(resp.kvs(0).mod_revision()));
        *current = std::move(rec);
      }
    }
  }
  auto watch_ctx = std::make_shared<CancelScope>();
  auto cc = std::make_shared<grpc::ClientContext>();
  // Cancelling either scope ends the stream. The gate is not attached, so an outage ends the wait
  // in Pick below but not a running watch.
  if (!watch_ctx->Attach(cc.get()) || !s.client->streams()->Attach(cc.get())) {
    watch_ctx->Cancel();
    return core::Error::New("[etcd]  create watch channel error", core::ErrorKind::kUnavailable);
  }
  auto detach = [&] {
    watch_ctx->Detach(cc.get());
    s.client->streams()->Detach(cc.get());
  };
  auto conn = s.client->Pick(s.scope(), std::chrono::system_clock::now() + options_.call_timeout);
  if (!conn.ok()) {
    watch_ctx->Cancel();
    detach();
    return core::Error::New("[etcd]  create watch channel error", core::ErrorKind::kUnavailable);
  }
  std::shared_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> stream(
      (*conn)->watch->Watch(cc.get()));
  etcdserverpb::WatchRequest wreq;
  wreq.mutable_create_request()->set_key(full);
  // every change after the read: none is lost between the read and the watch
  if (current != nullptr) wreq.mutable_create_request()->set_start_revision(resp.header().revision() + 1);
  if (!stream || !stream->Write(wreq)) {
    watch_ctx->Cancel();
    // Finish waits for the call to end, so the call is cancelled first.
    cc->TryCancel();
    if (stream) stream->Finish();
    detach();
    return core::Error::New("[etcd]  create watch channel error", core::ErrorKind::kUnavailable);
  }
  monitor::Debugf("begin watch %s, current revision:%d", full, resp.header().revision() + 1);
  auto out = std::make_shared<Chan<KVObjectPtr>>();
  RememberClientPortsOnce();
  auto client = s.client;
  tasks_.Spawn([this, full, proto, cc, stream, watch_ctx, client, out, stop] {
    WatchTask(full, proto, cc, stream, watch_ctx, client, out, stop);
  });
  return out;
}

void EtcdV3Storage::WatchTask(
    std::string full_key, KVObjectPtr proto, std::shared_ptr<grpc::ClientContext> cc,
    std::shared_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> stream,
    std::shared_ptr<CancelScope> watch_ctx, std::shared_ptr<EtcdClient> client, WatchChan out, StopSignal stop) {
  auto* ctor = dynamic_cast<const KVConstructor*>(proto.get());
  // mu guards queue and stream_done, which the reader thread fills and the loop below empties or
  // checks.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<etcdserverpb::WatchResponse> queue;
  bool stream_done = false;

  // Read blocks without a time limit, so it has a thread of its own; the loop can then also wake
  // for stop and the timer.
  std::thread reader([&] {
    etcdserverpb::WatchResponse r;
    while (stream->Read(&r)) {
      std::lock_guard<std::mutex> g(mu);
      queue.push_back(std::move(r));
      r.Clear();
      cv.notify_all();
    }
    std::lock_guard<std::mutex> g(mu);
    stream_done = true;
    cv.notify_all();
  });
  // Taking mu keeps a notification from falling between the loop's check of its condition and its
  // wait.
  auto wake = [&] {
    std::lock_guard<std::mutex> g(mu);
    cv.notify_all();
  };
  Subscription on_stop(stop, wake);
  Subscription on_close(closing_, wake);
  auto stopped = [&] { return stop && stop->Fired(); };

  for (bool running = true; running;) {
    // Set anew on each pass, so the timer runs out only after a whole interval without a response.
    auto deadline = std::chrono::steady_clock::now() + options_.watch_probe_interval;
    std::unique_lock<std::mutex> g(mu);
    cv.wait_until(g, deadline, [&] { return stopped() || !queue.empty() || stream_done; });
    if (stopped()) break;  // output left open
    if (!queue.empty()) {
      etcdserverpb::WatchResponse r = std::move(queue.front());
      queue.pop_front();
      g.unlock();
      if (r.compact_revision() != 0) {
        monitor::Warningf("[etcd]  watch chan error: %v",
                          core::Error::New("etcdserver: mvcc: required revision has been compacted"));
        out->Close();
        break;
      }
      if (r.canceled()) {
        if (!r.cancel_reason().empty()) {
          monitor::Warningf("[etcd]  watch chan error: %v", core::Error::New(r.cancel_reason()));
        } else {
          monitor::Warningf("[etcd]  kvwCh canceled, watch channel begin to close.");
        }
        out->Close();
        break;
      }
      if (r.created() && r.events_size() == 0) continue;  // the creation notice
      monitor::Debugf("receive watch event, CompactRevision:%d, revision: %d, RaftTerm:%d, EventsCount:%d",
                      r.compact_revision(), r.header().revision(), r.header().raft_term(), r.events_size());
      for (const auto& ev : r.events()) {
        // A deletion ends the watch: of the events put, delete, put, only the first put is handed
        // on.
        if (ev.type() == mvccpb::Event::DELETE) {
          monitor::Warningf("watch key %s has been deleted", ev.kv().key());
          out->Close();
          running = false;
          break;
        }
        KVObjectPtr rec = ctor->New();
        if (auto err = rec->SetValue(ev.kv().value())) {
          monitor::Errorf("Could not set watch value = %s for key %s", ev.kv().value(), ev.kv().key());
          continue;
        }
        if (!out->Send(rec, {stop, closing_})) {
          if (!stopped()) out->Close();
          running = false;
          break;
        }
      }
      continue;
    }
    // Looked at only once the queue is empty, so responses read before the stream broke are still
    // handed on.
    if (stream_done) {
      g.unlock();
      out->Close();
      monitor::Warningf("[etcd]  kvwCh watch channel begin to close.");
      break;
    }
    // The reader can go on queueing responses during the reconnect check.
    g.unlock();
    // the timer
    if (checkClientReconnect()) {
      monitor::Warningf("etcd maybe reconnected, close watch");
      out->Close();
      break;
    }
  }
  // The order matters: the cancel makes a blocked Read return, so that join can end; Finish runs
  // once nobody reads any more, and cc is detached while it still exists.
  watch_ctx->Cancel();
  cc->TryCancel();
  reader.join();
  stream->Finish();
  watch_ctx->Detach(cc.get());
  client->streams()->Detach(cc.get());
  (void)full_key;
}

}  // namespace datastore
