#pragma once
// Numeric helpers shared by the friction and limit elements.
namespace quorvel {

// +1 above the band, -1 below its negative, 0 inside (the edges count as
// inside; NaN gives 0).
int SignWithDeadBand(double x, double band);

// lo below lo, else hi above hi, else x. The lower bound wins when lo > hi;
// NaN passes through unchanged.
double Clamp(double x, double lo, double hi);

// base^exponent for a non-negative base, with 0^0 = 1 and 0^(negative) = 0
// so that no infinity reaches a Jacobian value.
double SafePower(double base, double exponent);

// True when a value moved by more than 120 % of its non-zero reference, or
// appeared while every reference is zero.
bool RapidChangeTest(double a, double aRef, double b, double bRef, double c, double cRef);

// Saturated friction law b + c*diff + d*|diff|^e (signed by w when applySign)
// + f*g, with diff = |w| - |f|.
double PolynomialFrictionLaw(double w, double b, double c, double d, double e, double f, double g, bool applySign);

}  // namespace quorvel
