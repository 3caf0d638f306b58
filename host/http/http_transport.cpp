// SPDX-License-Identifier: MIT
#include "http/http_transport.h"

#include <QByteArray>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace host {
namespace http {

namespace {

// Accepts connections within the configured limits and takes each through reading a head,
// screening it, reading the body, serving and answering, over again while it is kept open. One
// network thread runs the io_context, on which the sockets are read and written; the handlers run
// on a pool of request threads, which post their results back to it. Pending callbacks hold a
// shared_ptr to their connection, so it lives as long as something is outstanding and gives back
// its place in the counts when it is destroyed. listen(), run() and stop() are meant to be called
// in that order.
class Connection;

constexpr std::size_t kReadChunk = 4096;
// After a last answer the rest of what the client sends is read and dropped for this long (and
// up to this much), so that the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;

}  // namespace

struct HttpTransport::Impl {
    Impl(const HttpOptions& o, Handlers h) : options(o), handlers(std::move(h)) {}

    const HttpOptions options;
    const Handlers handlers;

    // Open connections and their counts. A connection ends on whichever thread lets go of it
    // last, so these are guarded.
    std::mutex mutex;
    // Weak pointers, so that the map keeps no connection alive; the raw pointer as key lets a
    // destructor find its own entry.
    std::map<Connection*, std::weak_ptr<Connection>> open;
    std::map<std::string, int> perAddress;
    int admitted = 0;  // connections within the limits
    int refusing = 0;  // connections beyond them, being answered 503
    // Requests at a request thread or waiting for one.
    std::atomic<int> busy{0};
    // Set by the thread that calls stop() and read on the network thread, hence atomic.
    std::atomic<bool> stopping{false};

    // Declared after what the connections use: the io_context destroys the last of them.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer acceptPause{io};
    std::unique_ptr<net::thread_pool> pool;
    std::thread thread;
    int port = 0;

    void accept();
    void admit(tcp::socket socket);
    void closeAll();
};

namespace {

std::string peerAddress(const tcp::socket& socket) {
    error_code ec;
    net::ip::address a = socket.remote_endpoint(ec).address();
    if (ec) return std::string();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

// One client's connection. The path is awaitRequest(), readHead(), onHead(), readBody() if there
// is a body, dispatch(), serve() and answer(), then back to the start or to closeGracefully().
// Each step starts the next from its callback, so the members need no lock; between dispatch() and
// answer() the request thread has the request to itself.
class Connection : public std::enable_shared_from_this<Connection>, public EventSink {
public:
    // The buffer's upper bound is a full head, a full body and one read chunk: 16384 + 4096 + 4096
    // = 24576 bytes with the default options.
    Connection(HttpTransport::Impl& server, tcp::socket socket, std::string peer, bool refusing)
        : s_(server),
          stream_(std::move(socket)),
          headTimer_(server.io),
          buffer_(std::size_t(server.options.maxHeaderBytes + server.options.maxBodyBytes) +
                  kReadChunk),
          peer_(std::move(peer)),
          refusing_(refusing) {}

    // Takes back what admit() counted, in the group the connection was put in. An address whose
    // count falls to 0 is erased, so the map does not grow with every client ever seen.
    ~Connection() {
        std::lock_guard<std::mutex> lock(s_.mutex);
        s_.open.erase(this);
        if (refusing_) {
            --s_.refusing;
        } else {
            --s_.admitted;
            if (--s_.perAddress[peer_] <= 0) s_.perAddress.erase(peer_);
        }
    }

    void start() {
        // A connection beyond the limits is answered without reading its request, so answer()
        // finds no parser.
        if (refusing_) {
            HttpResponse res;
            refuse(res, 503, QStringLiteral("too many clients; try again later"));
            res.setHeader("Retry-After", "5");
            answer(std::move(res), true);
        } else {
            awaitRequest();
        }
    }

    // Network thread.
    void abort() {
        error_code ec;
        headTimer_.cancel();
        // Closing makes the outstanding operations complete with an error, and their callbacks
        // then let go of the connection.
        stream_.socket().close(ec);
    }

    // EventSink, from the request thread.
    bool write(const std::string& data) override {
        // The text is copied into shared storage that the asynchronous write holds until it is
        // done. The socket belongs to the network thread, so the write is posted there and this
        // thread waits for the promise. Called on the network thread itself, it would wait for
        // ever.
        auto bytes = std::make_shared<const std::string>(data);
        auto sent = std::make_shared<std::promise<bool>>();
        std::future<bool> result = sent->get_future();
        net::post(s_.io, [self = shared_from_this(), bytes, sent] {
            self->stream_.expires_after(self->idle());
            net::async_write(
                self->stream_, net::buffer(*bytes),
                [self, bytes, sent](error_code ec, std::size_t) { sent->set_value(!ec); });
        });
        // This wait ends during a stop as well, because HttpTransport::stop() keeps the network
        // thread running until the request threads are done.
        return result.get();
    }

private:
    using Parser = bhttp::request_parser<bhttp::string_body>;

    std::chrono::seconds idle() const { return std::chrono::seconds(s_.options.idleSeconds); }

    // Waits up to the idle time for the first byte of the next request.
    void awaitRequest() {
        if (s_.stopping) return closeNow();
        // A client may send its next request before the last answer. Those bytes are already here,
        // and waiting for more could wait for something that never comes.
        if (buffer_.size() > 0) return readHead();
        stream_.expires_after(idle());
        // The first bytes are awaited apart from the rest of the head: a silent connection is
        // closed without an answer, while a head that was begun and not finished gets a 408.
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    if (ec) return self->closeNow();
                                    self->buffer_.commit(n);
                                    self->readHead();
                                });
    }

    // The whole head, within the head time of its first byte and the size limits.
    void readHead() {
        // A parser serves one message only, so each request gets a new one.
        parser_.emplace();
        parser_->header_limit(std::uint32_t(s_.options.maxHeaderBytes));
        parser_->body_limit(std::uint64_t(s_.options.maxBodyBytes));
        headLate_ = false;
        readingHead_ = true;
        // The stream's own time-out would close the socket; this one lets a 408 go out.
        stream_.expires_never();
        headTimer_.expires_after(std::chrono::seconds(s_.options.headSeconds));
        headTimer_.async_wait([self = shared_from_this()](error_code ec) {
            // (A head that came just before the time may find the timer's call queued.)
            if (ec || !self->readingHead_) return;
            // cancel() ends the read with operation_aborted but leaves the socket open, and the
            // flag tells onHead() why. With the default of 5 s, a client that sends "GET /" and
            // then nothing gets its 408 five seconds later.
            self->headLate_ = true;
            error_code ignored;
            self->stream_.socket().cancel(ignored);
        });
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](error_code ec, std::size_t) {
                                     // Cleared before onHead() runs, so that a timer call already
                                     // queued does not cancel the write of the answer.
                                     self->readingHead_ = false;
                                     self->headTimer_.cancel();
                                     self->onHead(ec);
                                 });
    }

    // Sorts the errors into those worth an answer and those where the client is gone, then copies
    // the head into request_ and has it screened. The order counts: specific errors come before
    // the general test by category.
    void onHead(error_code ec) {
        const HttpOptions& o = s_.options;
        // abort() ends the read with the same error but without the flag, and then falls through
        // to closeNow().
        if (ec == net::error::operation_aborted && headLate_)
            return refuseAndClose(408, QStringLiteral("the request's head did not come whole "
                                                      "within %1 s")
                                           .arg(o.headSeconds));
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
            return refuseAndClose(
                431, QStringLiteral("request head larger than %1 bytes").arg(o.maxHeaderBytes));
        // A Content-Length above the limit is noticed with the head, before any of the body is
        // read: 5000 against the default 4096, for example.
        if (ec == bhttp::error::body_limit)
            return refuseAndClose(413, QStringLiteral("request body too large"));
        // The client closed its side, between two requests or in the middle of a head.
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
            return closeNow();
        // Any other error in Beast's HTTP category means that the text does not parse. Errors of
        // other categories come from the socket, where an answer would not arrive.
        if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
            return refuseAndClose(400, QStringLiteral("malformed request"));
        if (ec) return closeNow();

        const Parser::value_type& m = parser_->get();
        int lines = 0, hosts = 0;
        for (const auto& f : m) {
            ++lines;
            if (f.name() == bhttp::field::host) ++hosts;
        }
        if (lines > o.maxHeaderLines)
            return refuseAndClose(
                431, QStringLiteral("more than %1 header lines").arg(o.maxHeaderLines));
        // With two Host lines it would be open which of them the screen had judged.
        if (hosts > 1) return refuseAndClose(400, QStringLiteral("more than one Host header"));

        // Starts from an empty request, so that no header or body of the previous one on this
        // connection remains.
        request_ = HttpRequest();
        request_.method = std::string(m.method_string());
        const beast::string_view target = m.target();
        const std::size_t q = target.find('?');
        // Without a '?' q is npos and min() takes the whole target. The split comes before the
        // decoding, so an encoded question mark stays in the path: "/a%3Fb?x=1" gives the path
        // "/a?b" and the query "x=1".
        request_.path = QByteArray::fromPercentEncoding(
                            QByteArray(target.data(), int(std::min(q, target.size()))))
                            .toStdString();
        if (q != beast::string_view::npos) request_.query = std::string(target.substr(q + 1));
        for (const auto& f : m)
            request_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        request_.peer = peer_;

        HttpResponse res;
        // If a refused request still has a body to come, the connection is closed after the
        // answer; otherwise those bytes would be read as the next request's head.
        if (s_.handlers.screen(request_, res)) return answer(std::move(res), !parser_->is_done());
        if (parser_->is_done()) return dispatch();
        // Such a client holds its body back until told to go on. It is told only now, so a refused
        // request does not send its body at all.
        if (beast::iequals(m[bhttp::field::expect], "100-continue") && m.version() == 11) {
            auto cont =
                std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
            stream_.expires_after(idle());
            return bhttp::async_write(stream_, *cont,
                                      [self = shared_from_this(), cont](error_code e, std::size_t) {
                                          if (e) return self->closeNow();
                                          self->readBody();
                                      });
        }
        readBody();
    }

    // The body, within the idle time.
    void readBody() {
        stream_.expires_after(idle());
        bhttp::async_read(
            stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
                // A chunked body announces no length, so its size shows only while it is read.
                if (ec == bhttp::error::body_limit)
                    return self->refuseAndClose(413, QStringLiteral("request body too large"));
                if (ec) return self->closeNow();
                // Only the body is moved out; the parser stays, as answer() still asks it for the
                // version and for keep-alive.
                self->request_.body = std::move(self->parser_->get().body());
                self->dispatch();
            });
    }

    // To a request thread, or 503 when they are all busy and the waiting room is full.
    void dispatch() {
        const int room = s_.options.threads + s_.options.maxWaiting;
        // fetch_add() returns the count before this request. With the defaults there is room for
        // 24 + 16 = 40, so the 41st sees 40, takes its own count back and is refused.
        if (s_.busy.fetch_add(1) >= room) {
            s_.busy.fetch_sub(1);
            HttpResponse res;
            refuse(res, 503, QStringLiteral("too many clients; try again later"));
            res.setHeader("Retry-After", "5");
            return answer(std::move(res), true);
        }
        net::post(*s_.pool, [self = shared_from_this()]() mutable { serve(std::move(self)); });
    }

    // On a request thread.
    static void serve(std::shared_ptr<Connection> self) {
        HttpTransport::Impl& s = self->s_;
        HttpResponse res;
        // A handler's exception ends here and becomes a 500, built on a fresh response so that
        // nothing half filled goes out.
        try {
            s.handlers.serve(self->request_, res);
        } catch (const std::exception&) {
            res = HttpResponse();
            refuse(res, 500, QStringLiteral("internal error"));
        }
        if (res.stream) {
            const std::string head = self->streamHead(res);
            if (self->request_.method == "HEAD") {
                // Nothing of the stream runs: what it holds (its place among the streams) and
                // this thread go back before the head goes out, so that a client that asks again
                // the moment it has the head finds them free.
                res.stream = nullptr;
                s.busy.fetch_sub(1);
                self->write(head);
            } else {
                if (self->write(head)) res.stream(*self);
                res.stream = nullptr;  // what the stream holds goes with it
                s.busy.fetch_sub(1);
            }
            // The socket is closed on the network thread, after the stream's last write has
            // finished.
            net::post(s.io, [self] { self->closeNow(); });
            return;
        }
        // Given back before the answer is sent: a client slow to read it takes up no request
        // thread, and one that asks again at once finds the place free.
        s.busy.fetch_sub(1);
        net::post(s.io, [self = std::move(self), res = std::move(res)]() mutable {
            self->answer(std::move(res), false);
        });
    }

    template <class Body>
    void setHeaders(bhttp::response<Body>& msg, const HttpResponse& res) const {
        // set() replaces a field of the same name, so a handler's header wins over a common one,
        // and contentType wins over both.
        for (const auto& h : s_.handlers.commonHeaders) msg.set(h.first, h.second);
        for (const auto& h : res.headers) msg.set(h.first, h.second);
        if (!res.contentType.empty()) msg.set(bhttp::field::content_type, res.contentType);
    }

    // The head of an event stream: no length, the body ends with the connection.
    std::string streamHead(const HttpResponse& res) const {
        bhttp::response<bhttp::empty_body> msg(bhttp::status(unsigned(res.status)),
                                               parser_->get().version());
        setHeaders(msg, res);
        msg.keep_alive(false);
        std::ostringstream out;
        out << msg.base();
        return out.str();
    }

    void answer(HttpResponse res, bool close) {
        const bool head = request_.method == "HEAD";
        // A connection refused on arrival has no parser; its answer goes out as HTTP/1.1.
        const unsigned version = parser_ ? parser_->get().version() : 11;
        auto msg = std::make_shared<bhttp::response<bhttp::string_body>>(
            bhttp::status(unsigned(res.status)), version);
        setHeaders(*msg, res);
        msg->body() = std::move(res.body);
        // Sets the Content-Length from the body, so it has to come before the body is cleared for
        // HEAD.
        msg->prepare_payload();
        if (head) msg->body().clear();  // the length stays that of the GET
        // Kept open only if no side objects and the limit is not reached. served_ is counted last,
        // so only answers that could keep the connection add to it: with a limit of 1000, the
        // 1000th such answer closes it.
        const bool keep = !close && !s_.stopping && parser_ && parser_->keep_alive() &&
                          ++served_ < s_.options.maxRequestsPerConnection;
        msg->keep_alive(keep);
        stream_.expires_after(idle());
        // The callback holds the message, which must exist until the write is done.
        bhttp::async_write(stream_, *msg,
                           [self = shared_from_this(), msg, keep](error_code ec, std::size_t) {
                               if (ec) return self->closeNow();
                               if (keep) return self->awaitRequest();
                               self->closeGracefully();
                           });
    }

    void refuseAndClose(int status, const QString& reason) {
        HttpResponse res;
        refuse(res, status, reason);
        answer(std::move(res), true);
    }

    // Sends FIN, then reads and drops what still comes for a moment, so that the client reads
    // the answer before the connection is gone.
    void closeGracefully() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        // A failed shutdown means that the connection is already gone, so there is nothing to wait
        // for.
        if (ec) return closeNow();
        // Set once and not renewed by drain(), so a client that keeps sending cannot stretch the
        // time.
        stream_.expires_after(kLinger);
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    // Ends when the client closes, when the time is up or when
                                    // more than 1048576 bytes were dropped.
                                    if (ec || self->drained_ > kLingerBytes)
                                        return self->closeNow();
                                    self->drain();
                                });
    }

    // Leaves the object itself alone: it is destroyed once the last callback holding it has
    // returned.
    void closeNow() {
        error_code ec;
        headTimer_.cancel();
        stream_.socket().close(ec);
    }

    HttpTransport::Impl& s_;
    beast::tcp_stream stream_;
    net::steady_timer headTimer_;
    bool readingHead_ = false;
    bool headLate_ = false;
    beast::flat_buffer buffer_;
    // Empty until the first head is read, which answer() tests for.
    std::optional<Parser> parser_;
    HttpRequest request_;
    const std::string peer_;
    const bool refusing_;
    int served_ = 0;
    std::size_t drained_ = 0;
    // Each read of drain() overwrites the one before; the contents are never looked at.
    std::array<char, kReadChunk> scratch_{};
};

}  // namespace

void HttpTransport::Impl::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        // Returning without another accept() ends the chain, in which each accepted connection
        // starts the wait for the next.
        if (ec == net::error::operation_aborted || stopping) return;
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin.
            acceptPause.expires_after(std::chrono::milliseconds(100));
            acceptPause.async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

// Counts the connection before creating it, as admitted, as one to be answered 503, or not at all.
// With the defaults, a 17th connection from one address gets the 503, and once 16 such refusals
// are under way further ones are just closed.
void HttpTransport::Impl::admit(tcp::socket socket) {
    std::string peer = peerAddress(socket);
    bool beyond = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The lookup creates an entry of 0 for a new address, which is why a refusal below erases
        // it again.
        int& mine = perAddress[peer];
        if (admitted < options.maxConnections && mine < options.maxPerAddress) {
            ++admitted;
            ++mine;
        } else {
            if (mine == 0) perAddress.erase(peer);
            if (refusing >= options.maxRefusals) return;  // the socket closes unanswered
            ++refusing;
            beyond = true;
        }
    }
    // From here on the destructor gives back what was counted above. It takes the mutex itself, so
    // the connection is created and let go of outside the lock.
    auto c = std::make_shared<Connection>(*this, std::move(socket), std::move(peer), beyond);
    {
        std::lock_guard<std::mutex> lock(mutex);
        open.emplace(c.get(), c);
    }
    // Started only once it is in the map, so that closeAll() can find it from its first operation
    // on.
    c->start();
}

void HttpTransport::Impl::closeAll() {
    // The strong references are gathered under the lock and released after it. Were one of them
    // the last, the destructor would otherwise lock a mutex that this thread already holds.
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& o : open)
            if (auto c = o.second.lock()) all.push_back(std::move(c));
    }
    for (auto& c : all) c->abort();
}

HttpTransport::HttpTransport(const HttpOptions& options, Handlers handlers)
    : d_(std::make_unique<Impl>(options, std::move(handlers))) {}

HttpTransport::~HttpTransport() { stop(); }

bool HttpTransport::listen(QString* error) {
    Impl& d = *d_;
    error_code ec;
    const net::ip::address address = net::ip::make_address(d.options.address.toStdString(), ec);
    const tcp::endpoint endpoint(address, quint16(d.options.port));
    // Each step runs only if those before it succeeded, so ec keeps the first failure for the
    // message.
    if (!ec) d.acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted program bind the port while connections of the previous run are still in
    // TIME_WAIT.
    if (!ec) d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) d.acceptor.bind(endpoint, ec);
    if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
    // Asked back from the socket, since with port 0 the system has chosen one.
    if (!ec) d.port = d.acceptor.local_endpoint(ec).port();
    if (ec) {
        error_code ignored;
        d.acceptor.close(ignored);
        *error = QStringLiteral("--http %1:%2: cannot listen there: %3")
                     .arg(d.options.address)
                     .arg(d.options.port)
                     .arg(QString::fromStdString(ec.message()));
        return false;
    }
    return true;
}

int HttpTransport::port() const { return d_->port; }

void HttpTransport::run() {
    Impl& d = *d_;
    // At least one thread, as a pool without any would leave every request waiting.
    d.pool = std::make_unique<net::thread_pool>(std::size_t(std::max(1, d.options.threads)));
    // The first accept is set up before the network thread exists, so nothing else touches the
    // acceptor meanwhile.
    d.accept();
    d.thread = std::thread([&d] {
        // Keeps run() from returning while nothing is pending, for instance when the acceptor is
        // closed but request threads still have writes to post.
        auto work = net::make_work_guard(d.io);
        d.io.run();
    });
}

void HttpTransport::stop() {
    Impl& d = *d_;
    // Never run, or stopped before: the destructor's call then does nothing.
    if (!d.thread.joinable()) return;
    // Set before anything is closed, so that answers made from now on no longer keep their
    // connections open.
    d.stopping = true;
    net::post(d.io, [&d] {
        error_code ec;
        d.acceptor.close(ec);
        d.acceptPause.cancel();
        d.closeAll();
    });
    // The request threads end their work (writes to closed connections fail at once); the
    // network thread runs until they have.
    d.pool->join();
    // Posted after the join, so it comes behind the answers that the request threads posted last.
    // Their connections are closed as well, and stop() ends the loop even if callbacks are still
    // outstanding.
    net::post(d.io, [&d] {
        d.closeAll();
        d.io.stop();
    });
    d.thread.join();
}

}  // namespace http
}  // namespace host
