/*
 * Builds the HTML page that answers a login redirect and writes it to the browser's socket. The
 * message is escaped and wrapped first, then the head is made from the finished page, since its
 * length must be known.
 */
#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>

#include "drel-sync/net/login/callback_server.h"
#include "drel-sync/net/login/texts.h"

namespace drel::sync {
namespace {

std::string html_escape(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Any status other than 200 and 400 is worded as "Not Found", so a new status needs its own case.
std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    default: return "Not Found";
  }
}

void send_whole(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a browser that has already closed the connection could end the process
    // with SIGPIPE.
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A send time-out also lands here, and the rest of the reply is given up.
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

std::string callback_response(int status, std::string_view message) {
  std::string page(login_text::kPageHead);
  page += html_escape(message);
  page += login_text::kPageTail;
  std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: close\r\n\r\n",
      status, reason_of(status), page.size());
  return reply + page;
}

void write_callback_response(int socket, int status, std::string_view message) {
  const std::string reply = callback_response(status, message);
  const std::string_view whole(reply);
  const auto head_end = whole.find("\r\n\r\n") + 4;
  send_whole(socket, whole.substr(0, head_end));
  send_whole(socket, whole.substr(head_end));
}

}  // namespace drel::sync
