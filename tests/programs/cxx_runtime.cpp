// C++ on the kit's run time: static constructors before main, virtual
// calls, every form of new and delete, local statics, and at exit the
// program's handlers and the static destructors, newest first. The first
// argument picks how the program ends:
//   (none)  main returns 5
//   exit    exit(9) from a function called by main
//   oom     a plain new that cannot be served
//   pure    a pure virtual function called while its object is being built
#include <new>
#include <quoll.h>

// Builder's constructor calls build() through its vtable, where the slot is
// still the pure one. The types have external linkage and the call goes
// through a pointer the compiler cannot see through, so it cannot prove the
// call away.
struct Builder;
void call_build(Builder* p);
void (*volatile g_pCallBuild)(Builder*) = call_build;
struct Builder {
  Builder() { g_pCallBuild(this); }
  virtual void build() = 0;
  virtual ~Builder() = default;
};
struct Built : Builder {
  void build() override {}
};
void call_build(Builder* p) { p->build(); }

namespace {

int g_nLive;  // objects of Noisy alive

struct Noisy {
  const char* pName;
  explicit Noisy(const char* pN) : pName(pN) {
    ++g_nLive;
    printf("construct %s\n", pName);
  }
  ~Noisy() {
    --g_nLive;
    printf("destroy %s (%d left)\n", pName, g_nLive);
  }
};

Noisy g_First("first global");
Noisy g_Second("second global");

struct Shape {
  virtual ~Shape() = default;
  virtual int area() const = 0;
  virtual const char* name() const = 0;
};
struct Square : Shape {
  int n;
  explicit Square(int s) : n(s) {}
  int area() const override { return n * n; }
  const char* name() const override { return "square"; }
};
struct Rect : Shape {
  int w, h;
  Rect(int a, int b) : w(a), h(b) {}
  int area() const override { return w * h; }
  const char* name() const override { return "rect"; }
};

struct alignas(64) Wide {
  char bytes[64];
};

Noisy& local_static() {
  static Noisy s_Local("local static");
  return s_Local;
}

void at_exit_one() { printf("atexit handler one\n"); }
void at_exit_two() { printf("atexit handler two\n"); }

int g_nHandlerCalls;
void give_up() {
  ++g_nHandlerCalls;
  std::set_new_handler(nullptr);
}

[[noreturn]] void leave(int nCode) {
  printf("leaving with exit(%d)\n", nCode);
  exit(nCode);
}

bool aligned(const void* p, uintptr_t n) { return (reinterpret_cast<uintptr_t>(p) & (n - 1)) == 0; }

}  // namespace

int main(int argc, char** argv, char**) {
  printf("main: %d objects built before main\n", g_nLive);

  Shape* shapes[] = {new Square(3), new Rect(2, 5)};
  for (Shape* s : shapes) {
    printf("%s: %d\n", s->name(), s->area());
    delete s;  // the sized delete of the deleting destructor
  }

  int* pArray = new int[4]{1, 2, 3, 4};
  printf("array sum: %d\n", pArray[0] + pArray[1] + pArray[2] + pArray[3]);
  delete[] pArray;

  void* pA = ::operator new(0);
  void* pB = ::operator new(0);
  printf("new of 0 bytes: %s\n", pA && pB && pA != pB ? "two blocks" : "WRONG");
  ::operator delete(pA);
  ::operator delete(pB);

  Wide* pWide = new Wide;
  Wide* pWides = new Wide[3];
  Wide* pWideNt = new (std::nothrow) Wide;
  printf("aligned new: %s\n", aligned(pWide, 64) && aligned(pWides, 64) && aligned(pWideNt, 64) ? "64" : "WRONG");
  delete pWide;
  delete[] pWides;
  delete pWideNt;

  alignas(Noisy) unsigned char Storage[sizeof(Noisy)];
  Noisy* pPlaced = new (Storage) Noisy("placed");
  pPlaced->~Noisy();

  uint32_t dwHuge = 0x7ffffff0u + static_cast<uint32_t>(argc > 5);
  char* pNone = new (std::nothrow) char[dwHuge];
  printf("nothrow new of %u bytes: %s\n", dwHuge, pNone ? "WRONG" : "null");
  std::set_new_handler(give_up);
  pNone = static_cast<char*>(::operator new(dwHuge, std::nothrow));
  printf("with a new handler: %s, handler called %d time(s)\n", pNone ? "WRONG" : "null", g_nHandlerCalls);

  printf("local static: %s\n", local_static().pName);
  printf("local static again: %s, %d alive\n", local_static().pName, g_nLive);

  atexit(at_exit_one);
  atexit(at_exit_two);

  if (argc > 1 && strcmp(argv[1], "exit") == 0) leave(9);
  if (argc > 1 && strcmp(argv[1], "oom") == 0) {
    char* p = new char[dwHuge];
    printf("WRONG: new gave %x\n", (uint32_t)(uintptr_t)p);
  }
  if (argc > 1 && strcmp(argv[1], "pure") == 0) {
    Built b;
    printf("WRONG: pure virtual call returned\n");
  }
  printf("main returns 5\n");
  return 5;
}
