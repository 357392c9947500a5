// The inbox fetcher of the connector: the newest mails over IMAP as source items.
#include <fmt/format.h>

#include "sources/connector.hpp"
#include "sources/imap_client.hpp"
#include "sources/mail_parse.hpp"
#include "support/logging.hpp"

namespace connector {

std::expected<std::vector<SourceItem>, std::string> fetch_imap_items_for(const std::string& account,
                                                                         const std::string& password) {
  const imap_client::Settings settings = imap_client::settings();
  const std::string host = secret("IMAP_HOST").value_or(settings.default_host);

  auto tls = imap_client::TlsContext::create(settings.ca_file);
  if (!tls) return std::unexpected("tls build: " + tls.error());
  auto session = imap_client::Session::connect(
      *tls, {host, settings.port, settings.connect_timeout, settings.io_timeout, settings.call_timeout});
  if (!session) return std::unexpected("imap connect: " + session.error());
  if (auto in = session->login(account, password); !in)
    return std::unexpected("imap login: " + in.error());
  auto count = session->select("INBOX");
  if (!count) return std::unexpected("select INBOX: " + count.error());

  std::vector<SourceItem> items;
  if (*count == 0) {
    session->logout();
    return items;
  }
  // The newest 25 by sequence number. PEEK: reading the inbox must not mark the user's mail
  // as read.
  const std::uint32_t start = *count > 24 ? *count - 24 : 1;
  auto fetched = session->fetch(fmt::format("{}:{}", start, *count), "(BODY.PEEK[])");
  if (!fetched) return std::unexpected("fetch: " + fetched.error());
  for (const auto& message : *fetched) {
    if (!message.body) continue;
    if (auto item = mail_parse::source_item(*message.body)) items.push_back(std::move(*item));
  }
  session->logout();
  logging::event(logging::Level::Info, "corvane_lib::connector", "imap inbox read",
                 {{"host", host}, {"fetched", fetched->size()}, {"items", items.size()}});
  return items;
}

}  // namespace connector
