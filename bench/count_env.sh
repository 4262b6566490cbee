# Sourced by the instruction-counting scripts before they start valgrind.
#
# Valgrind counts every byte a `rep stosb` or `rep movsb` moves as one
# instruction, so glibc's memset and memcpy, which switch to those above a
# few kilobytes, would make clearing or copying a block cost as many
# "instructions" as it has bytes. With the thresholds out of reach they use
# vector stores and loads throughout, as a phone's memset and memcpy do, and
# a count shows what clearing and copying really cost.
GLIBC_TUNABLES=glibc.cpu.x86_rep_stosb_threshold=0x7fffffff:glibc.cpu.x86_rep_movsb_threshold=0x7fffffff
export GLIBC_TUNABLES

# The dynamic linker binds every symbol when a library is loaded rather than
# at its first call, so a counted function's first call costs what the later
# ones cost and a count does not change with the number of calls.
LD_BIND_NOW=1
export LD_BIND_NOW
