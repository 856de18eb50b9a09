// TLS and the loopback rule: a relay given a certificate serves HTTPS, and
// plain connections are refused anywhere but on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <filesystem>

#include "relay/test_client.h"

namespace nolvane::relay::testing {
namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A self-signed P-256 certificate for 127.0.0.1, written as PEM files.
void write_self_signed(const std::string& cert_path, const std::string& key_path) {
  // ASSERT macros leave the enclosing function with a bare return, which is why this helper
  // returns void. The key made here is both the subject key and the signing key.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Both times are offsets in seconds from now, so the certificate is valid from this moment for
  // one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The first -1 takes the length from the terminating null, the second appends the entry, and 0
  // starts a new name component.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed. It has to be set before signing,
  // because the signature covers it.
  X509_set_issuer_name(cert, name);
  // X509_sign returns the signature's size, or 0 on failure, hence the comparison with 0.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(c, cert);
  std::fclose(c);
  FILE* k = std::fopen(key_path.c_str(), "w");
  // With no cipher given the key is written unencrypted, so it can be loaded without a passphrase.
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(RelayTls, ServesHttpsWithACertificateAndRefusesPlainOffLoopback) {
  TempDir dir;
  std::string cert = dir.path() + "/cert.pem";
  std::string key = dir.path() + "/key.pem";
  write_self_signed(cert, key);
  std::filesystem::create_directories(dir.path() + "/data");
  RelayProcess relay(dir.path() + "/data", {"--tls-cert", cert, "--tls-key", key});

  net::io_context io;
  net::ssl::context context(net::ssl::context::tls_client);
  context.set_verify_mode(net::ssl::verify_none);  // the test's own certificate
  beast::ssl_stream<beast::tcp_stream> stream(io, context);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  beast::get_lowest_layer(stream).connect(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), relay.port()));
  stream.handshake(net::ssl::stream_base::client);
  http::request<http::string_body> req{http::verb::post, "/auth/result", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("nolvane-protocol", "1");
  req.body() = R"({"login":"nope","verifier":"x"})";
  // Sets Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  // The refusal travels in the JSON body; the HTTP status is still 200.
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), R"({"error":"this login has expired; start again"})");

  // The WebSocket runs over the same TLS: a challenge comes, and a bad hello
  // is closed with 4400.
  {
    net::ssl::context ws_context(net::ssl::context::tls_client);
    ws_context.set_verify_mode(net::ssl::verify_none);
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ws_context);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
    beast::get_lowest_layer(ws).connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), relay.port()));
    // The layers come up from the bottom: TCP connect, then TLS here, then the WebSocket upgrade,
    // which is sent encrypted.
    ws.next_layer().handshake(net::ssl::stream_base::client);
    // The decorator edits the upgrade request while ws.handshake builds it, so it must be
    // installed before that call.
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& r) { r.set("nolvane-protocol", "1"); }));
    ws.handshake("127.0.0.1", "/connect?identity=" + std::string(32, 'a') + "/tls-000000");
    beast::flat_buffer frame;
    ws.read(frame);
    EXPECT_NE(beast::buffers_to_string(frame.data()).find("\"t\":\"challenge\""), std::string::npos);
    ws.write(net::buffer(std::string("{}")));
    // A read appends to the buffer, so the challenge is dropped before the next one.
    frame.clear();
    // The close is the expected result here; the overload without an error code would throw. Once
    // the read reports closed, ws.reason() holds the code the relay sent.
    beast::error_code ec;
    ws.read(frame, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 4400);
  }

  // A plain request to the TLS port gets no HTTP answer.
  EXPECT_ANY_THROW(http_call(relay.port(), "POST", "/auth/result", "{}"));
  // The failed plain connection must end only itself, not the relay process.
  EXPECT_TRUE(relay.running());

  // Without TLS only loopback addresses are served.
  EXPECT_THROW(RelayProcess(dir.path() + "/data", {"--listen", "0.0.0.0:0"}, false), std::runtime_error);
}

}  // namespace
}  // namespace nolvane::relay::testing
