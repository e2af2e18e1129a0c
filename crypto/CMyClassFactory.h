// Reference-counted base of the component's interface objects. Not
// thread-safe: an object is used on the thread that owns it.
#pragma once

namespace qv {

class CMyClassFactory {
  public:
    CMyClassFactory() = default;
    virtual ~CMyClassFactory() = default;
    CMyClassFactory(const CMyClassFactory&) = delete;
    CMyClassFactory& operator=(const CMyClassFactory&) = delete;

    long AddRef() { return ++refs_; }
    // Deletes the object when the count reaches zero.
    long Release() {
        long left = --refs_;
        if (left == 0) delete this;
        return left;
    }

  private:
    long refs_ = 1;  // the creator's reference
};

}  // namespace qv
