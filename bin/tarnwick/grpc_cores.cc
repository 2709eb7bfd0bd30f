// gRPC sizes its thread pools, timer shards and per-CPU tables by the number
// of CPUs of the machine. The bot drives one channel from one worker thread,
// so the gRPC linked into it sees a machine of one CPU: the link wraps
// gpr_cpu_num_cores and, so that per-CPU tables are indexed within their
// size, gpr_cpu_current_cpu.

extern "C" unsigned __wrap_gpr_cpu_num_cores() { return 1; }
extern "C" unsigned __wrap_gpr_cpu_current_cpu() { return 0; }
