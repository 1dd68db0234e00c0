// Where the account service lives. The values are build settings (CMake cache
// variables QUORVEL_ACCOUNT_API_BASE, QUORVEL_ACCOUNT_HOST,
// QUORVEL_PAYMENT_DOMAIN, QUORVEL_PAYMENT_CHECKOUT_DOMAIN); the defaults are
// placeholders under the reserved .invalid domain, so an unconfigured build
// never reaches anyone's server.
#pragma once

#include <string>

namespace quorvel::account {

struct AccountEndpoints {
  std::string apiBase;         // https URL whose path ends in "/api/"
  std::string serviceHost;     // the service's own web pages; named in the offline text
  std::string paymentDomain;   // the payment processor's checkout and billing pages
  std::string checkoutDomain;  // the processor's saved-payment checkout pages

  // The values this build was configured with.
  static AccountEndpoints fromBuild();
};

}  // namespace quorvel::account
