#pragma once
// Tests run as processes of their own, in parallel, against one Secret
// Service: a test that changes a keychain item holds this lock on the item's
// name for as long as it looks at or changes it.

#include <string_view>

namespace test_support {

class SecretLock {
 public:
  explicit SecretLock(std::string_view item);
  ~SecretLock();
  SecretLock(const SecretLock&) = delete;
  SecretLock& operator=(const SecretLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace test_support
