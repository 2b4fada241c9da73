// The message-queue clients of scripts: Client091 (AMQP 0-9-1 over librabbitmq, constructor
// AmqpClient091) and Client10 (AMQP 1.0 over Qpid Proton, constructor AmqpClient10). A script
// connects, watches queues in the background, collects what arrived and posts text messages.
//
// Received messages are settled with the broker (acknowledged, accepted) only once GetMessages
// hands them to the script: a client that dies first leaves them on the queue. Credentials go
// over a connection without TLS only when the script sets InsecurePlainAuth.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "skrivo/clients/logger.h"

namespace skrivo::clients::amqp {

struct Msg {
  std::chrono::system_clock::time_point ReceivedAt;
  std::string Queue;
  std::string Message;
};

class Client091 {
 public:
  Client091();
  ~Client091();
  Client091(const Client091&) = delete;
  Client091& operator=(const Client091&) = delete;

  std::string URL;  // amqp://host:port/vhost or amqps://...
  std::string User;
  std::string Pass;
  bool InsecurePlainAuth = false;  // allow User and Pass over a connection without TLS

  bool Connect();
  bool Close();
  void MonitorQueue(const std::string& queue);
  std::vector<Msg> GetMessages();
  bool PostMessage(const std::string& queue, const std::string& text);
  void SetMeta(std::shared_ptr<Logger> logger);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Logger> logger_;
};

class Client10 {
 public:
  Client10();
  ~Client10();
  Client10(const Client10&) = delete;
  Client10& operator=(const Client10&) = delete;

  std::string URL;  // amqp://, amqps:// or amqp+ssl://[user:pass@]host[:port]
  std::string User;
  std::string Pass;
  bool InsecurePlainAuth = false;  // allow SASL PLAIN over a connection without TLS

  bool Connect();
  bool Close();
  void MonitorQueue(const std::string& queue);
  std::vector<Msg> GetMessages();
  bool PostMessage(const std::string& queue, const std::string& text);
  void SetMeta(std::shared_ptr<Logger> logger);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Logger> logger_;
};

// The file of the system's trusted certificates as OpenSSL finds it ($SSL_CERT_FILE first), or ""
// when it cannot be read. Both clients check brokers' certificates against it.
std::string TrustedCertificates();

// url with the password of its user information (even an empty one) shown as "xxxxx".
std::string RedactURL(const std::string& url);

}  // namespace skrivo::clients::amqp
