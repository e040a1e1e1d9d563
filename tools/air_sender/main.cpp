// beamdock-air-sender: mirrors an H.264 clip to a receiver as the project's test sender: pairs,
// checks the receiver's pair-verify signature, sets the stream up with key data in the test
// key-wrap scheme (wrap key from BEAMDOCK_TEST_WRAP_KEY) and sends encrypted records.
#include "tools/air_sender/air_test_sender.h"
#include "tools/key_module/key_wrap_scheme.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using bd_sender::bytes;

namespace {

int g_cseq = 0;

bool send_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The passcode to answer a Digest challenge with (--password); empty: none.
std::string g_password;
// How long the user takes to type it (--answer-after-ms).
long g_answer_after_ms = 0;

// One reply: its status line and body (and its header block); false on a read error or time-out.
bool read_reply(int fd, std::string* status, bytes* body, std::string* header = nullptr) {
  std::string head;
  char c;
  while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head += c;
  }
  *status = head.substr(0, head.find("\r\n"));
  if (header) *header = head;
  size_t length = 0;
  const size_t at = head.find("Content-Length: ");
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
  if (length > (1u << 20)) {
    errno = EMSGSIZE;
    return false;
  }
  body->assign(length, 0);
  for (size_t got = 0; got < length;) {
    const ssize_t k = ::recv(fd, body->data() + got, length - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

bool post(int fd, const char* path, const char* version, const bytes& body,
          const char* method = "POST", const std::string& extra = "") {
  const std::string head = std::string(method) + " " + path + " " + version +
                           "\r\nCSeq: " + std::to_string(++g_cseq) + "\r\n" + extra +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // One write, as a device sends a request: the receiver reads it whole.
  std::string request = head;
  request.append(reinterpret_cast<const char*>(body.data()), body.size());
  return send_all(fd, request.data(), request.size());
}

std::string md5_hex(const std::string& text) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out.append({hex[digest[i] >> 4], hex[digest[i] & 15]});
  return out;
}

// A quoted field of a WWW-Authenticate header block ("realm", "nonce").
std::string challenge_field(const std::string& header, const std::string& name) {
  const size_t at = header.find(name + "=\"");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 2;
  return header.substr(start, header.find('"', start) - start);
}

// The Authorization line that answers the challenge in `header` for this request.
std::string digest_line(const std::string& header, const char* method, const char* path) {
  const std::string realm = challenge_field(header, "realm"),
                    nonce = challenge_field(header, "nonce"), user = "BeamDockSender";
  const std::string response =
      md5_hex(md5_hex(user + ":" + realm + ":" + g_password) + ":" + nonce + ":" +
              md5_hex(std::string(method) + ":" + path));
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
         nonce + "\", uri=\"" + path + "\", response=\"" + response + "\"\r\n";
}

// Sends one request and reads its reply; says why when there is none (the receiver closed the
// connection, or the system's reason).
bool request(int fd, const char* path, const bytes& body, const char* method,
             const std::string& extra, std::string* status, bytes* reply,
             std::string* header = nullptr) {
  errno = 0;
  if (post(fd, path, "RTSP/1.0", body, method, extra) && read_reply(fd, status, reply, header))
    return true;
  const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
  std::fprintf(stderr, "%s: no reply (%s)\n", path,
               timed_out ? "none within 5 s"
               : errno   ? std::strerror(errno)
                         : "the receiver closed the connection");
  return false;
}

bool exchange(int fd, const char* path, const bytes& body, bytes* reply,
              const char* method = "POST") {
  std::string status, header;
  if (!request(fd, path, body, method, "", &status, reply, &header)) return false;
  const bool challenged = status.find(" 401 ") != std::string::npos && !g_password.empty();
  if (challenged && g_answer_after_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_answer_after_ms));
  if (challenged &&
      !request(fd, path, body, method, digest_line(header, method, path), &status, reply))
    return false;
  if (status.find(" 200 ") == std::string::npos) {
    std::fprintf(stderr, "%s: %s\n", path, status.c_str());
    return false;
  }
  return true;
}

// A reply body of the wrong size, named (exchange has said why when there was none).
bool reply_size_is(const char* what, const bytes& reply, size_t size) {
  if (reply.size() == size) return true;
  std::fprintf(stderr, "beamdock-air-sender: the receiver's %s reply has %zu bytes, not %zu\n",
               what, reply.size(), size);
  return false;
}

// Pair-setup and both halves of pair-verify on fd, checking the receiver's signature.
bool pair(int fd, bd_sender::air_test_sender& sender) {
  bytes reply;
  if (!exchange(fd, "/pair-setup", sender.pair_setup_body(), &reply) ||
      !reply_size_is("pair-setup", reply, 32))
    return false;
  const bytes receiver_key = reply;
  if (!exchange(fd, "/pair-verify", sender.pair_verify_first_body(), &reply) ||
      !reply_size_is("pair-verify", reply, 96))
    return false;
  if (!sender.accept_pair_verify_reply(reply.data(), reply.size(), receiver_key.data())) {
    std::fprintf(stderr, "beamdock-air-sender: the receiver's signature does not verify\n");
    return false;
  }
  return exchange(fd, "/pair-verify", sender.pair_verify_second_body(), &reply);
}

bool is_slice(const bytes& nal) { return (nal[0] & 0x1f) == 1 || (nal[0] & 0x1f) == 5; }

// Once a unit holds a slice, the next unit starts at a slice whose first macroblock is 0, or
// at an access unit delimiter, SEI or parameter set.
bool starts_unit(const bytes& nal, bool unit_has_slice) {
  if (!unit_has_slice) return false;
  const int type = nal[0] & 0x1f;
  if (is_slice(nal)) return nal.size() > 1 && (nal[1] & 0x80);
  return type == 6 || type == 7 || type == 8 || type == 9;
}

// The local address to connect from (--from); empty: the system's choice.
std::string g_from;

int connect_to(const char* host, const char* port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const bool bound =
      g_from.empty() || (inet_pton(AF_INET, g_from.c_str(), &local.sin_addr) == 1 &&
                         ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
  if (fd < 0 || !bound || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("beamdock-air-sender: connect");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The status line of a reply the receiver has sent, read without waiting; empty when none has
// come. A stream request that is taken gets none: any reply refuses it.
std::string reply_waiting(int fd) {
  char head[256];
  const ssize_t n = ::recv(fd, head, sizeof head - 1, MSG_DONTWAIT | MSG_PEEK);
  if (n <= 0) return {};
  const std::string text(head, static_cast<size_t>(n));
  if (text.rfind("HTTP/", 0) != 0 && text.rfind("RTSP/", 0) != 0) return {};
  return text.substr(0, text.find("\r\n"));
}

// Waits ms while the connection stays open; false when the receiver closes it first or answers
// the stream request after all (left unread); what else it may send is read and dropped.
bool receiver_keeps(int fd, long ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (!reply_waiting(fd).empty()) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
        (p.revents & (POLLERR | POLLHUP)))
      return false;
  }
}

// Says why the stream stopped: the receiver's answer to the stream request, else what sending
// met. The exit status, 1.
int stream_failed(int fd, bool split, const char* what) {
  const int error = errno;
  const std::string status = reply_waiting(fd);
  if (status.empty()) {
    std::fprintf(stderr, "beamdock-air-sender: the %s could not be sent (%s)\n", what,
                 error ? std::strerror(error) : "the receiver closed the connection");
  } else {
    std::fprintf(stderr, "beamdock-air-sender: the receiver refused the stream: %s%s\n",
                 status.c_str(),
                 !split && status.find(" 401 ") != std::string::npos && !g_password.empty()
                     ? " (with a passcode, give --mirror-port: the stream then goes over a "
                       "connection of its own)"
                     : "");
  }
  return 1;
}

}  // namespace

// With --mirror-port, PORT is the receiver's AirTunes port: pairing and a binary SETUP of the
// screen stream go there, and pairing again, the stream request and records to the mirroring
// port.
// With --hold-ms the connections stay open that long after the last record, so the receiver
// shows the pictures before the session's end stops its player; a receiver that closes the
// stream's connection meanwhile, or answers the stream request (a stream it takes gets no
// answer), has refused the stream (exit 1). With --fps the records go out
// at that rate, as a live screen sends them, instead of in one burst at 30 per second of time.
// With --password a request the receiver challenges is sent again with the Digest answer.
// With --from both connections come from that local address (a device of its own on loopback).
// With --answer-after-ms a challenge is answered that long after it came (its user types the
// code). With --identity HEX (64 digits) the sender pairs with that Ed25519 seed, so that runs
// with the same one are the same device.
int main(int argc, char** argv) {
  const char* mirror_port = nullptr;
  long hold_ms = 0;
  long fps = 0;
  uint8_t identity[32] = {};
  bool has_identity = false;
  bool usage = argc < 4 || argc % 2 != 0;
  for (int i = 4; !usage && i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    char* end = nullptr;
    if (option == "--mirror-port") {
      mirror_port = argv[i + 1];
    } else if (option == "--hold-ms") {
      hold_ms = std::strtol(argv[i + 1], &end, 10);
      usage = *end != '\0' || hold_ms < 0 || hold_ms > 60000;
    } else if (option == "--password") {
      g_password = argv[i + 1];
    } else if (option == "--from") {
      g_from = argv[i + 1];
    } else if (option == "--answer-after-ms") {
      g_answer_after_ms = std::strtol(argv[i + 1], &end, 10);
      usage = *end != '\0' || g_answer_after_ms < 0 || g_answer_after_ms > 120000;
    } else if (option == "--identity") {
      const std::string hex = argv[i + 1];
      usage = hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != hex.npos;
      for (size_t k = 0; !usage && k < 32; ++k)
        identity[k] = static_cast<uint8_t>(std::stoi(hex.substr(2 * k, 2), nullptr, 16));
      has_identity = !usage;
    } else if (option == "--fps") {
      fps = std::strtol(argv[i + 1], &end, 10);
      usage = *end != '\0' || fps < 1 || fps > 240;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: beamdock-air-sender HOST PORT CLIP.h264 [--mirror-port PORT] "
                 "[--hold-ms MS] [--fps N] [--password TEXT] [--from ADDRESS] "
                 "[--answer-after-ms MS] [--identity HEX64]\n");
    return 2;
  }
  const bool split = mirror_port != nullptr;
  std::ifstream f(argv[3], std::ios::binary);
  const bytes clip(std::istreambuf_iterator<char>(f), {});
  if (clip.empty()) {
    std::fprintf(stderr, "beamdock-air-sender: cannot read %s\n", argv[3]);
    return 1;
  }
  // Keys first, as a device has them: once connected, the sender answers each step at once.
  bd_sender::air_test_sender random_device;
  bd_sender::air_test_sender known_device(identity);
  bd_sender::air_test_sender& sender = has_identity ? known_device : random_device;
  uint8_t wrap_key[16], session_key[16], iv[16], key_data[72];
  if (!bd_keywrap::wrap_key_from_setting(wrap_key)) {
    std::fprintf(stderr, "beamdock-air-sender: BEAMDOCK_TEST_WRAP_KEY is malformed\n");
    return 1;
  }
  if (!sender.ok() || RAND_bytes(session_key, 16) != 1 || RAND_bytes(iv, 16) != 1 ||
      !bd_sender::air_test_sender::key_data(wrap_key, session_key, key_data)) {
    std::fprintf(stderr, "beamdock-air-sender: the sender's keys could not be made\n");
    return 1;
  }

  const int fd = connect_to(argv[1], argv[2]);
  if (fd < 0 || !pair(fd, sender)) return 1;
  uint8_t stream_key[16], stream_iv[16];
  std::memcpy(stream_key, session_key, 16);
  std::memcpy(stream_iv, iv, 16);
  int out = fd;
  if (split) {
    // A screen stream with a connection id: the receiver derives key and IV from it.
    const uint64_t connection_id = 0x1234567890ULL;
    bytes reply;
    if (!exchange(
            fd, "rtsp://127.0.0.1/1",
            bd_sender::air_test_sender::setup_body(connection_id, key_data, iv, "AppleTV3,2", ""),
            &reply, "SETUP"))
      return 1;
    if (!sender.stream_key(session_key, connection_id, false, stream_key, stream_iv)) {
      std::fprintf(stderr, "beamdock-air-sender: the stream key could not be derived\n");
      return 1;
    }
    out = connect_to(argv[1], mirror_port);
    // The mirroring connection proves the device's key too: with a passcode, the receiver asks
    // a connection that proves nothing of its own for the passcode at its stream request.
    if (out < 0 || !pair(out, sender)) return 1;
  }
  if (!post(out, "/stream", "HTTP/1.1", bd_sender::air_test_sender::stream_body(key_data, iv)))
    return stream_failed(out, split, "stream request");

  bd_sender::record_writer writer(stream_key, stream_iv);
  bytes sps, pps;
  std::vector<bytes> unit;
  bool unit_has_slice = false;
  uint64_t frame = 0;
  const auto start = std::chrono::steady_clock::now();
  auto flush = [&]() {
    if (unit.empty()) return true;
    errno = 0;
    if (!reply_waiting(out).empty()) return false;
    if (fps > 0)
      std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1000000 / fps));
    const uint64_t time = (frame++ << 32) / (fps > 0 ? fps : 30);
    bytes bytes_out = writer.video(unit, time);
    unit.clear();
    unit_has_slice = false;
    return send_all(out, bytes_out.data(), bytes_out.size());
  };
  for (const bytes& nal : bd_sender::split_annex_b(clip.data(), clip.size())) {
    if (starts_unit(nal, unit_has_slice) && !flush()) return stream_failed(out, split, "stream");
    const int type = nal[0] & 0x1f;
    unit_has_slice = unit_has_slice || is_slice(nal);
    if (type == 7) sps = nal;
    if (type == 8) {
      pps = nal;
      const bytes cd = bd_sender::record_writer::codec_data(sps, pps, 0);
      errno = 0;
      if (!sps.empty() && !send_all(out, cd.data(), cd.size()))
        return stream_failed(out, split, "stream");
      continue;
    }
    if (type == 7 || type == 9) continue;
    unit.push_back(nal);
  }
  // A refusal that came as the last records went is told too.
  if (!flush() || !reply_waiting(out).empty()) return stream_failed(out, split, "stream");
  std::printf("beamdock-air-sender: %llu access units sent\n",
              static_cast<unsigned long long>(frame));
  std::fflush(stdout);
  if (hold_ms > 0 && !receiver_keeps(out, hold_ms)) {
    if (!reply_waiting(out).empty()) return stream_failed(out, split, "stream");
    std::fprintf(stderr, "beamdock-air-sender: the receiver closed the stream's connection\n");
    return 1;
  }
  if (out != fd) ::close(out);
  ::close(fd);
  return 0;
}
