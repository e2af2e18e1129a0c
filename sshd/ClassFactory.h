// CMyClassFactory: reference-counted base of the component's interface
// objects. Not thread-safe: every object lives on its server's thread.
#pragma once

namespace qv {

class CMyClassFactory {
  public:
    virtual ~CMyClassFactory() = default;
    void AddRef() { ++refs_; }
    void Release() {
        if (--refs_ <= 0) delete this;
    }
    int RefCount() const { return refs_; }

  protected:
    CMyClassFactory() = default;
    CMyClassFactory(const CMyClassFactory&) = delete;
    CMyClassFactory& operator=(const CMyClassFactory&) = delete;

  private:
    int refs_ = 0;
};

}  // namespace qv
