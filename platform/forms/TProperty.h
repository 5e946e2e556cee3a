#pragma once

#include <functional>
#include <utility>

namespace tolvane {

// A value read and written through its owner, so that `btnWork->Enabled = true;` and
// `int n = sgNums->RowCount;` read like the fields they stand for.
template <class T>
class TProperty {
 public:
  TProperty(std::function<T()> get, std::function<void(const T&)> set)
      : get_(std::move(get)), set_(std::move(set)) {}
  TProperty(const TProperty&) = delete;

  operator T() const { return get_(); }
  T operator()() const { return get_(); }

  TProperty& operator=(const T& value) {
    set_(value);
    return *this;
  }
  TProperty& operator=(const TProperty& other) { return *this = other.get_(); }

 private:
  std::function<T()> get_;
  std::function<void(const T&)> set_;
};

}  // namespace tolvane
