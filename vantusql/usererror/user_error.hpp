#pragma once
// Errors that can explain themselves to the person who wrote the input.

#include <optional>
#include <string>

namespace vantusql::usererror {

class UserError {
  public:
    virtual ~UserError() = default;

    // A one-line explanation for the user, or none when the error has nothing to add.
    virtual std::optional<std::string> user_message() const = 0;

  protected:
    UserError() = default;
    UserError(const UserError&) = default;
    UserError& operator=(const UserError&) = default;
};

}  // namespace vantusql::usererror
