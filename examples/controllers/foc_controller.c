/* Field-oriented speed control of a permanent-magnet synchronous machine,
 * one step per sample period TS.
 *
 * A PI speed loop gives the q-axis current reference, limited to +-IMAX;
 * PI current loops give the d and q voltages, with the dq cross-coupling
 * and the back EMF fed forward, limited to the inscribed circle of the
 * voltage hexagon, vdc/sqrt(3); id is held at 0. The voltage vector is
 * turned ahead by 1.5 sample periods of electrical rotation, for the
 * period the output is held and the half period the inverter averages
 * over. The integrators clamp at the same limits as the outputs, and the
 * speed integrator holds while its output is limited and the error would
 * drive it further into the limit.
 *
 * Parameters: KPW (A per rad/s), KIW (A per rad), KPI (V/A), KII (V per
 * A s), IMAX (A), LD, LQ (H), PSI (Wb), NP (pole pairs), TS (s).
 * Inputs, in order: ia, ib (A, into the machine; ic = -ia - ib), phi
 * (rotor angle, mechanical rad), omega (mechanical rad/s), wref (rad/s),
 * vdc (V). Outputs, in order: ma, mb, mc, the phase voltage references
 * over vdc/2.
 *
 * Another implementation of this law must agree with it to the bit: every
 * expression is evaluated left to right as written, in double precision,
 * with no fused multiply-add, and sin, cos and sqrt are libm's.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel_controller.h"

enum { KPW, KIW, KPI, KII, IMAX, LD, LQ, PSI, NP, TS, PARAMETER_COUNT };

static const char* const parameter_names[PARAMETER_COUNT] = {"KPW", "KIW", "KPI", "KII", "IMAX",
                                                             "LD",  "LQ",  "PSI", "NP",  "TS"};

struct QuorvelController {
  double p[PARAMETER_COUNT];
  double xw, xd, xq;
};

static double limit(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

QUORVEL_CONTROLLER_EXPORT int quorvel_controller_version(void) { return QUORVEL_CONTROLLER_VERSION; }

QUORVEL_CONTROLLER_EXPORT QuorvelController* quorvel_controller_create(int parameter_count, const char* const* names,
                                                                        const double* values, int input_count,
                                                                        int output_count, char* message,
                                                                        size_t message_size) {
  int given[PARAMETER_COUNT] = {0};
  QuorvelController* c;
  int k, j;
  if (input_count != 6 || output_count != 3) {
    snprintf(message, message_size, "needs 6 inputs (ia ib phi omega wref vdc) and 3 outputs (ma mb mc), not %d and %d",
             input_count, output_count);
    return NULL;
  }
  c = calloc(1, sizeof *c);
  if (c == NULL) {
    snprintf(message, message_size, "out of memory");
    return NULL;
  }
  for (k = 0; k < parameter_count; ++k) {
    for (j = 0; j < PARAMETER_COUNT && strcmp(names[k], parameter_names[j]) != 0; ++j) {
    }
    if (j == PARAMETER_COUNT) {
      snprintf(message, message_size, "no parameter %s (KPW KIW KPI KII IMAX LD LQ PSI NP TS)", names[k]);
      free(c);
      return NULL;
    }
    c->p[j] = values[k];
    given[j] = 1;
  }
  for (j = 0; j < PARAMETER_COUNT; ++j)
    if (!given[j]) {
      snprintf(message, message_size, "parameter %s is missing", parameter_names[j]);
      free(c);
      return NULL;
    }
  return c;
}

QUORVEL_CONTROLLER_EXPORT int quorvel_controller_step(QuorvelController* c, double time, const double* inputs,
                                                      double* outputs, char* message, size_t message_size) {
  const double* p = c->p;
  const double ia = inputs[0], ib = inputs[1], phi = inputs[2], omega = inputs[3], wref = inputs[4],
               vdc = inputs[5];
  double th, cth, sth, ibeta, id, iq, ew, iqu, iqref, ed, eq, we, vmax, vd, vq, thn, cn, sn, valpha, vbeta;
  (void)time;
  (void)message;
  (void)message_size;

  th = p[NP] * phi;
  cth = cos(th);
  sth = sin(th);
  ibeta = (ia + 2 * ib) / sqrt(3);
  id = ia * cth + ibeta * sth;
  iq = ibeta * cth - ia * sth;

  ew = wref - omega;
  iqu = p[KPW] * ew + c->xw;
  iqref = limit(iqu, -p[IMAX], p[IMAX]);
  /* Conditional integration: the speed integrator holds while the
     reference is limited and the error would drive it further in. */
  if (iqu == iqref || ew * iqu < 0) c->xw = limit(c->xw + p[KIW] * p[TS] * ew, -p[IMAX], p[IMAX]);

  ed = 0 - id;
  eq = iqref - iq;
  we = p[NP] * omega;
  vmax = vdc / sqrt(3);
  vd = limit(p[KPI] * ed + c->xd - we * p[LQ] * iq, -vmax, vmax);
  vq = limit(p[KPI] * eq + c->xq + we * (p[LD] * id + p[PSI]), -vmax, vmax);
  c->xd = limit(c->xd + p[KII] * p[TS] * ed, -vmax, vmax);
  c->xq = limit(c->xq + p[KII] * p[TS] * eq, -vmax, vmax);

  thn = th + 1.5 * we * p[TS];
  cn = cos(thn);
  sn = sin(thn);
  valpha = vd * cn - vq * sn;
  vbeta = vd * sn + vq * cn;
  outputs[0] = valpha / (vdc / 2);
  outputs[1] = (-0.5 * valpha + sqrt(3) / 2 * vbeta) / (vdc / 2);
  outputs[2] = (-0.5 * valpha - sqrt(3) / 2 * vbeta) / (vdc / 2);
  return 0;
}

QUORVEL_CONTROLLER_EXPORT void quorvel_controller_release(QuorvelController* c) { free(c); }
