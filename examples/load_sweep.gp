# Torque against load angle: the runs of examples/load_sweep.cir that kept
# synchronism (their lowest speed above 150 rad/s) against the closed form
# of a round-rotor machine with stator resistance,
#   M = 1.5 P E / (w |Z|^2) * (R (V cos d - E) + X V sin d),
# E = w KE / P the back-EMF amplitude, X = w L, Z = R + jX, V the supply
# amplitude, d the angle by which the supply voltage leads the q axis.
# Usage: gnuplot -e "meas='out/load_sweep.meas.csv'; png='out/load_sweep_angle.png'" examples/load_sweep.gp
set terminal pngcairo size 800,500 noenhanced font 'sans,9'
set output png
set datafile separator ','
set grid
set key right bottom
set xlabel 'load angle [deg]'
set ylabel 'torque [Nm]'
P = 2.0; KE = 0.45; L = 6e-3; R = 0.05; V = 40.0; w = 2*pi*50
E = w*KE/P; X = w*L
M(d) = 1.5*P*E/(w*(R**2 + X**2)) * (R*(V*cos(d*pi/180) - E) + X*V*sin(d*pi/180))
set xrange [0:180]
plot M(x) with lines lw 1.5 title 'closed form', \
     meas skip 1 using 5:($6 > 150 ? $2 : NaN) with points pt 7 ps 1.2 title 'quorvel-sim, mean over the last 0.2 s'
