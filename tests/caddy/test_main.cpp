// The Caddy tests run in a private network and mount namespace when the platform allows it, so
// that the real-Caddy tests can use port 443 and test domains; the namespace must be entered
// before any thread starts.

#include <gmock/gmock.h>
#include <signal.h>

#include "caddy/caddy_lab.hpp"

int main(int argc, char** argv) {
  tolvin::lab::recordPrivateNetwork(tolvin::lab::enterPrivateNetwork());
  // The test TLS server writes to clients that may have gone.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
