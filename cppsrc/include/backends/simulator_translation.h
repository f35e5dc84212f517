// Helpers of the circuit-graph translation that other backends share: the angle
// reduction of a one-qubit gate's parameter and the classical condition of a vertex.
#pragma once

#include <cmath>

#include <igraph.h>

#include "engine/condition.h"

// A parameter in radians as degrees in [0, 720]: reduced modulo 4*pi, negatives moved
// up by 4*pi (so -pi/2 gives 630; NaN stays NaN).
inline double reduce_angle(double radians) {
    double a = std::fmod(radians, 12.566370614359172);
    if (a < 0) a = a + 12.566370614359172;
    return a / 3.141592653589793 * 180;
}

// The condition of `vertex` with the given relation: its "constant" as the value, and the
// "conbit" values of `incoming` (the vertex's incoming edges) as the bits, highest global
// classical-bit id first. The bits are global ids, not yet mapped to local ones. A vertex
// without "constant" is an error (its condition would have no value).
condition get_condition_from_vertex(const igraph_t* graph, int vertex, igraph_es_t incoming,
                                    int relation);
