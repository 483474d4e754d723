#pragma once
// Numbering of the component's 33 unknowns and of its equation rows: index i
// is both the variable x[i] and the row whose residual the component writes.
// Rotational nodes carry angular velocity (rad/s) and balance torques (Nm);
// the angle and limit nodes carry angles (rad) and balance rad/s; branch
// variables are flows counted from their first node to their second.
namespace quorvel::var {

inline constexpr int A11 = 0;   // stator primary node, phase A [V]
inline constexpr int B11 = 1;
inline constexpr int C11 = 2;
inline constexpr int A12 = 3;   // stator secondary (Y-point side) node, phase A [V]
inline constexpr int B12 = 4;
inline constexpr int C12 = 5;
inline constexpr int ROT1 = 6;  // predecessor flange [rad/s]
inline constexpr int ROT2 = 7;  // successor flange [rad/s]
inline constexpr int GND = 8;   // mechanical reference [rad/s]

inline constexpr int V1ALPHA = 9;
inline constexpr int V1BETA = 10;
inline constexpr int V1ZERO = 11;
inline constexpr int I1D = 12;
inline constexpr int I1Q = 13;
inline constexpr int I1ZERO = 14;
inline constexpr int PSI1D = 15;
inline constexpr int PSI1Q = 16;
inline constexpr int PSI1ZERO = 17;
inline constexpr int MI = 18;

inline constexpr int FrictionNode = 19;  // rotor speed: OMEGA = x[19] - x[8]
inline constexpr int AngleNode = 20;     // rotor angle: PHI = x[20] - x[8]
inline constexpr int ShaftNode = 21;     // shared by ROT1, ROT2 and the intrinsic torque
inline constexpr int StickNode = 22;
inline constexpr int InertiaNode = 23;
inline constexpr int LimitNode = 24;     // angle held by the limit coupling [rad]

inline constexpr int M1 = 25;            // branch ROT1 -> shaft node [Nm]
inline constexpr int M2 = 26;            // branch shaft node -> ROT2 [Nm]
inline constexpr int MACX = 27;          // branch shaft node -> friction node [Nm]
inline constexpr int MACC = 28;          // branch friction node -> inertia node [Nm]
inline constexpr int StickTorque = 29;   // branch friction node -> stick node [Nm]
inline constexpr int LimitFlow = 30;     // branch angle node -> limit node [rad/s]
inline constexpr int AngularMomentum = 31;  // J * (x[23] - x[8]) [Nms]
inline constexpr int AngleState = 32;       // integrated rotor angle [rad]

}  // namespace quorvel::var
