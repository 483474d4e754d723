/* A controller for quorvel-sim: a shared library that the line
 *
 *   Aname OUT1 ... OUTn CLOCKMODEL LIBRARY="lib.so" IN={expr} ... [NAME=value ...]
 *
 * loads, and that quorvel-sim steps once at every tick of the clock.
 *
 * The library exports the four functions declared below, with C linkage.
 * quorvel-sim reads quorvel_controller_version() first and refuses a
 * library whose number differs from the QUORVEL_CONTROLLER_VERSION it was
 * built with. Everything a controller remembers from tick to tick lives in
 * the instance that create returns; one library may serve several lines,
 * each with its own instance.
 *
 * Timing: at a tick at time t, quorvel-sim evaluates the inputs at the
 * accepted solution at t, before any clocked output in the circuit changes,
 * and calls step. The outputs then take the values step wrote and hold
 * them until the next tick, as voltages against node 0 (V, or rad/s on a
 * rotational node).
 *
 * Calls on one instance never overlap. Messages are NUL-terminated texts
 * of one line, written into the caller's buffer of message_size bytes
 * (the terminating NUL included); quorvel-sim quotes them in its errors.
 *
 * Plain C99; usable from C++.
 */
#ifndef QUORVEL_CONTROLLER_H
#define QUORVEL_CONTROLLER_H

#include <stddef.h>

/* Raised with any change to the functions or their meaning. */
#define QUORVEL_CONTROLLER_VERSION 1

/* Exported from a library built with hidden visibility as well. */
#if defined(__GNUC__)
#define QUORVEL_CONTROLLER_EXPORT __attribute__((visibility("default")))
#else
#define QUORVEL_CONTROLLER_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An instance; only the library knows what is inside. */
typedef struct QuorvelController QuorvelController;

/* QUORVEL_CONTROLLER_VERSION as the library saw it when it was built. */
QUORVEL_CONTROLLER_EXPORT int quorvel_controller_version(void);

/* A new instance, its state as before the first tick.
 *
 * names[k] and values[k], k < parameter_count: the line's NAME=value
 * arguments other than LIBRARY and IN, in the order written; names in
 * upper case (the netlist's names are case-insensitive), values with
 * the netlist's scale factors applied. input_count: the number of IN= arguments;
 * output_count: the number of output nodes. The arrays belong to the
 * caller and are valid during the call only.
 *
 * Returns NULL, with the reason in message, for a parameter the
 * controller does not know or cannot take, a required one left out, or
 * counts it cannot serve. */
QUORVEL_CONTROLLER_EXPORT QuorvelController* quorvel_controller_create(int parameter_count, const char* const* names,
                                                                        const double* values, int input_count,
                                                                        int output_count, char* message,
                                                                        size_t message_size);

/* One tick at `time` (s): inputs[input_count] are the IN= values sampled
 * at the tick, in the order written; outputs[output_count] hold the
 * outputs' present values on entry and take their values for the coming
 * period. Both arrays belong to the caller.
 *
 * Returns 0, or any other number with the reason in message: the run
 * then stops with a failure that quotes both. */
QUORVEL_CONTROLLER_EXPORT int quorvel_controller_step(QuorvelController* controller, double time,
                                                      const double* inputs, double* outputs, char* message,
                                                      size_t message_size);

/* Frees an instance that create returned; quorvel-sim calls it once per
 * instance, after the last step. */
QUORVEL_CONTROLLER_EXPORT void quorvel_controller_release(QuorvelController* controller);

/* The exports' types, for a host that looks them up by name. */
typedef int (*QuorvelControllerVersionFunction)(void);
typedef QuorvelController* (*QuorvelControllerCreateFunction)(int, const char* const*, const double*, int, int, char*,
                                                              size_t);
typedef int (*QuorvelControllerStepFunction)(QuorvelController*, double, const double*, double*, char*, size_t);
typedef void (*QuorvelControllerReleaseFunction)(QuorvelController*);

#ifdef __cplusplus
}
#endif

#endif
