// The x86-64 (System V) fiber switch; see fiber_context.h.
#include "fiber_context.h"

#if defined(__x86_64__)

#include <cstdint>

// nmbJumpContext(to, data): pushes the callee-saved registers on the running
// stack, whose pointer is the running context, moves to `to` and pops its
// registers. The `ret` returns into the resumed context's own call of
// nmbJumpContext with {the left context, data} in rax:rdx, the registers a
// two-word struct is returned in; a fresh context "returns" into
// nmbStartContext instead.
//
// nmbStartContext: the entry (in r12) is called with the transfer as its
// argument (rdi:rsi); it never returns.
asm(R"(
  .text
  .globl nmbJumpContext
  .hidden nmbJumpContext
  .type nmbJumpContext,@function
  .p2align 4
nmbJumpContext:
  pushq %rbp
  pushq %rbx
  pushq %r15
  pushq %r14
  pushq %r13
  pushq %r12
  movq %rsp, %rax
  movq %rdi, %rsp
  popq %r12
  popq %r13
  popq %r14
  popq %r15
  popq %rbx
  popq %rbp
  movq %rsi, %rdx
  ret
  .size nmbJumpContext,.-nmbJumpContext

  .type nmbStartContext,@function
  .p2align 4
nmbStartContext:
  movq %rax, %rdi
  movq %rdx, %rsi
  callq *%r12
  ud2
  .size nmbStartContext,.-nmbStartContext
)");

extern "C" void nmbStartContext();

namespace nmb::detail::fiber {

Context makeContext(void* top, size_t, void (*entry)(Transfer)) {
  auto t = reinterpret_cast<uintptr_t>(top) & ~uintptr_t(15);
  auto* slot = reinterpret_cast<uintptr_t*>(t);
  slot[-1] = 0;  // padding: nmbStartContext runs with the stack 16-byte aligned
  slot[-2] = 0;
  slot[-3] = reinterpret_cast<uintptr_t>(&nmbStartContext);
  slot[-4] = 0;  // rbp
  slot[-5] = 0;  // rbx
  slot[-6] = 0;  // r15
  slot[-7] = 0;  // r14
  slot[-8] = 0;  // r13
  slot[-9] = reinterpret_cast<uintptr_t>(entry);  // r12
  return &slot[-9];
}

}  // namespace nmb::detail::fiber

#endif
