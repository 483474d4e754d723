/* A controller for the tests: y = x after x = x + K*u at every tick, one
 * input u and one output y. Parameters: K (default 1); LIMIT (default
 * none): a step that takes |x| above it fails.
 *
 * Built as well with WITHOUT_STEP, lacking that export, and with
 * REPORTED_VERSION, reporting another version than its header's. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel_controller.h"

#ifndef REPORTED_VERSION
#define REPORTED_VERSION QUORVEL_CONTROLLER_VERSION
#endif

struct QuorvelController {
  double k, limit, x;
};

QUORVEL_CONTROLLER_EXPORT int quorvel_controller_version(void) { return REPORTED_VERSION; }

QUORVEL_CONTROLLER_EXPORT QuorvelController* quorvel_controller_create(int parameter_count, const char* const* names,
                                                                        const double* values, int input_count,
                                                                        int output_count, char* message,
                                                                        size_t message_size) {
  QuorvelController* c;
  int k;
  if (input_count != 1 || output_count != 1) {
    snprintf(message, message_size, "needs 1 input and 1 output, not %d and %d", input_count, output_count);
    return NULL;
  }
  c = malloc(sizeof *c);
  if (c == NULL) return NULL;
  c->k = 1.0;
  c->limit = HUGE_VAL;
  c->x = 0.0;
  for (k = 0; k < parameter_count; ++k) {
    if (strcmp(names[k], "K") == 0) {
      c->k = values[k];
    } else if (strcmp(names[k], "LIMIT") == 0) {
      c->limit = values[k];
    } else {
      snprintf(message, message_size, "no parameter %s (K LIMIT)", names[k]);
      free(c);
      return NULL;
    }
  }
  return c;
}

#ifndef WITHOUT_STEP
QUORVEL_CONTROLLER_EXPORT int quorvel_controller_step(QuorvelController* c, double time, const double* inputs,
                                                      double* outputs, char* message, size_t message_size) {
  (void)time;
  c->x = c->x + c->k * inputs[0];
  if (fabs(c->x) > c->limit) {
    snprintf(message, message_size, "the integral %g is beyond LIMIT %g", c->x, c->limit);
    return 7;
  }
  outputs[0] = c->x;
  return 0;
}
#endif

QUORVEL_CONTROLLER_EXPORT void quorvel_controller_release(QuorvelController* c) { free(c); }
