#include "platform/headless_shell.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <sys/random.h>
#include <thread>
#include <vector>

#include "support/logging.hpp"
#include "platform/bench_stamps.hpp"
#include "platform/reply_encoding.hpp"
#include "platform/invoke_order.hpp"
#include "platform/invoke_request.hpp"
#include "platform/plugin_router.hpp"

namespace platform {
namespace {

constexpr const char* kTarget = "corvane_lib::shell";
using nlohmann::json;

// Sent with its length, so the reply is not compressed: on loopback the page would wait for
// the encoder (brotli at its slowest setting took half a second for a 200 kB graph listing).
void send_json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size(), "application/json",
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

void send_error(httplib::Response& res, int status, std::string_view message) {
  send_json(res, status, dump_safe(json{{"err", message}}));
}

// With bench stamps each event carries the time it left, in microseconds since the epoch, as
// its event id, and each answer the same in a header.
std::string epoch_micros() {
  using namespace std::chrono;
  return std::to_string(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Equal-time comparison, so the token cannot be guessed a byte at a time.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The library's pool starts all its threads before the accept loop runs, and a hundred and
// more thread starts were most of the shell's own start-up. This one starts a thread only when
// a connection finds none idle, up to `max`, and keeps it; like the library's, it finishes the
// queued connections before it ends.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t max) : max_(max == 0 ? 1 : max) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        // The connection waits for a busy worker instead.
        logging::event(logging::Level::Warn, kTarget, "worker thread could not be started",
                       {{"error", e.what()}});
      }
    }
    ready_.notify_one();
  }

  // Called once by the accept loop as it ends, when no more connections are enqueued.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, and nothing is left to answer
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // workers waiting for a job
  bool stopping_ = false;
};

}  // namespace

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no randomness: refuse to run with a weak token
  }
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

struct HeadlessShell::Impl {
  commands::Dispatcher& dispatcher;
  EventHub& events;
  const assets::Table& assets;
  HeadlessOptions options;
  PluginRouter* plugins;
  std::string token = random_token();
  httplib::Server server;
  std::thread thread;
  InvokeOrder order;
  int port = 0;
  int listen_fd = -1;
  std::string allowed_host_ip, allowed_host_name;
  std::atomic<bool> running{false};

  Impl(commands::Dispatcher& d, EventHub& e, const assets::Table& a, HeadlessOptions o,
       PluginRouter* p)
      : dispatcher(d), events(e), assets(a), options(o), plugins(p) {}

  // DNS rebinding and other sites' pages are kept out: only our own host names and origins.
  bool host_allowed(const httplib::Request& req) const {
    const auto host = req.get_header_value("Host");
    if (host != allowed_host_ip && host != allowed_host_name) return false;
    if (req.has_header("Origin")) {
      const auto origin = req.get_header_value("Origin");
      if (origin != "http://" + allowed_host_ip && origin != "http://" + allowed_host_name)
        return false;
    }
    return true;
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_header_value("X-Plorin-Token"), token))
      return send_error(res, 401, "missing or wrong token");
    auto request = read_invoke_request(req.body);
    if (!request && request.error().kind == InvokeFault::Kind::Envelope)
      return send_error(res, 400, request.error().message);
    const json& envelope = request ? request->envelope : request.error().envelope;

    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto answer = promise->get_future();
    const std::function<void()> deliver = [&] {
      auto responder = [promise](commands::Reply r) { promise->set_value(std::move(r)); };
      // Arguments that repeat a member are the command's error, answered in the page's order.
      if (!request) return responder(std::unexpected(request.error().message));
      // The headless page is the main window's page: same permission set, same label.
      platform::invoke(plugins, dispatcher, request->cmd, std::move(request->args), "main", responder);
    };
    auto page = envelope.find("page");
    auto seq = envelope.find("seq");
    if (page != envelope.end() && page->is_string() && seq != envelope.end() &&
        seq->is_number_unsigned())
      order.submit(page->get<std::string>(), seq->get<std::uint64_t>(), deliver);
    else
      deliver();
    commands::Reply reply = answer.get();
    if (stream_reply(reply, res)) return;
    auto encoded = encode_reply(std::move(reply));
    if (bench_stamps()) res.set_header("X-Plorin-Sent", epoch_micros());
    send_json(res, 200, std::move(encoded));
  }

  void event_stream(const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_param_value("token"), token))
      return send_error(res, 401, "missing or wrong token");
    auto sub = events.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, first](std::size_t, httplib::DataSink& sink) {
          std::string chunk;
          if (*first) {
            *first = false;
            chunk = "retry: 1000\n: connected\n\n";
          } else {
            auto next = sub->next(std::chrono::seconds(15));
            if (!next) {
              sink.done();
              return true;
            }
            // A comment line keeps idle streams alive and finds pages that went away.
            if (next->empty()) chunk = ": keep-alive\n\n";
            else if (bench_stamps()) chunk = "id: " + epoch_micros() + "\n" + *next;
            else chunk = std::move(*next);
          }
          return sink.write(chunk.data(), chunk.size());
        },
        [this, sub](bool) { events.unsubscribe(sub); });
  }

  void static_file(const httplib::Request& req, httplib::Response& res) {
    auto served = assets::serve(assets, req.target);
    if (!served) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    auto body = std::make_shared<std::string>(std::move(served->body));
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
    // A provider with a known length is sent as it is, not compressed again on loopback.
    res.set_content_provider(
        body->size(), std::string(assets::content_type(served->entry->path)),
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, length);
        });
  }
};

HeadlessShell::HeadlessShell(commands::Dispatcher& dispatcher, EventHub& events,
                             const assets::Table& assets, HeadlessOptions options,
                             PluginRouter* plugins)
    : impl_(std::make_unique<Impl>(dispatcher, events, assets, options, plugins)) {}

HeadlessShell::~HeadlessShell() { stop(); }

std::uint16_t HeadlessShell::port() const noexcept {
  return static_cast<std::uint16_t>(impl_->port);
}
const std::string& HeadlessShell::token() const noexcept { return impl_->token; }

std::expected<std::string, std::string> HeadlessShell::start() {
  auto& s = impl_->server;
  const std::size_t threads = impl_->options.worker_threads;
  s.new_task_queue = [threads] { return new GrowingPool(threads); };
  s.set_payload_max_length(impl_->options.max_body);
  // Short keep-alive so idle connections hand their worker back quickly during a burst.
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(2);
  s.set_read_timeout(30);
  s.set_write_timeout(30);
  s.set_tcp_nodelay(true);
  s.set_socket_options([this](int fd) {
    impl_->listen_fd = fd;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  });
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (impl_->host_allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
    send_error(res, 403, "foreign host or origin");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logging::event(logging::Level::Error, kTarget, "request failed",
                       {{"path", req.path}, {"error", what}});
        send_error(res, 500, "internal error");
      });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413 && res.body.empty()) send_error(res, 413, "body too large");
  });
  s.Post("/ipc/invoke", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->invoke(req, res);
  });
  s.Get("/ipc/events", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->event_stream(req, res);
  });
  s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->static_file(req, res);
  });

  int port = impl_->options.port;
  if (port == 0) {
    port = s.bind_to_any_port("127.0.0.1");
  } else if (!s.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0)
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", impl_->options.port));
  impl_->port = port;
  // The library listens with a backlog of 5, which drops connections in a burst of clients;
  // listening again on the bound socket raises it.
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, SOMAXCONN);
  impl_->allowed_host_ip = fmt::format("127.0.0.1:{}", port);
  impl_->allowed_host_name = fmt::format("localhost:{}", port);
  impl_->running = true;
  // The socket already listens, so connections queue until the accept loop runs.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // The library's stop() does nothing until its loop has started, so a stop right after start
  // would leave the loop running for ever: wait for it here.
  for (int i = 0; i < 50000 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  logging::event(logging::Level::Info, kTarget, "headless shell listening", {{"port", port}});
  return fmt::format("http://127.0.0.1:{}/?token={}", port, impl_->token);
}

void HeadlessShell::stop() {
  if (!impl_ || !impl_->running.exchange(false)) return;
  impl_->events.close();  // event streams hold workers; end them before the pool is joined
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace platform
