#!/usr/bin/env python3
"""Independent reference for the calibration golden values.

Computes calibrated points (both families) and Zenth image angles straight
from the written formulas, with Python's own JSON reader and the C library's
math functions, and writes the table golden_points.inc that the C++ test
embeds. Standard library only. Run from anywhere:

    python3 golden_reference.py > golden_points.inc
"""
import ctypes
import json
import math
import os
import struct

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def f32(x):
    return ctypes.c_float(x).value


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", f32(x)))[0]


def apply_edits(doc, edits):
    """Each edit is [pointer, value]: sets the member named by a JSON pointer."""
    for pointer, value in edits:
        parts = pointer.split("/")[1:]
        node = doc
        for part in parts[:-1]:
            node = node[int(part)] if isinstance(node, list) else node[part]
        last = parts[-1]
        if isinstance(node, list):
            node[int(last)] = value
        else:
            node[last] = value
    return doc


def round_half_away(x):
    f = math.floor(abs(x))
    if abs(x) - f >= 0.5:
        f += 1
    return math.copysign(f, x)


def clamp_i16(x):
    return int(max(-32768.0, min(32767.0, x)))


# ---------------------------------------------------------------- qfx family

TEMPERATURE_TABLE = [
    [-11.9669, 3.45497e-06, -2.41602e-07, 0.000729035, -2.63976e-05, 5.97479e-07, 0.000254198],
    [-9.06407, 4.71804e-05, 1.28583e-06, 0.000810267, -1.97656e-05, 4.05291e-07, 0.000228207],
    [-7.34074, 8.72507e-06, 1.80996e-07, 0.000344373, -1.25573e-05, 2.46003e-07, 0.000155317],
    [-7.01059, 1.41002e-06, 3.4895e-09, 0.000126906, -5.03146e-06, 9.72019e-08, 6.35278e-05],
    [-7.35996, -8.91154e-06, -2.99364e-07, -9.79175e-05, 2.22099e-06, -3.83654e-08, -3.21008e-05],
    [-5.69194, -1.53591e-05, -4.97962e-07, -0.000290745, 9.96439e-06, -1.757e-07, -0.000140802],
    [-5.60838, -1.67652e-05, -4.90999e-07, -0.000470264, 1.82133e-05, -3.23023e-07, -0.000255567],
    [-6.24982, -3.30445e-05, -9.97104e-07, -0.000765342, 2.65171e-05, -4.85657e-07, -0.000358422],
    [-5.24475, 1.85715e-05, 6.05264e-07, 0.000653336, -2.6362e-05, 4.77282e-07, 0.000361794],
    [-4.54922, 2.9118e-05, 8.94147e-07, 0.000526043, -1.77476e-05, 3.14459e-07, 0.000249414],
    [-5.60311, 6.83347e-06, 1.86862e-07, 0.000243491, -9.05452e-06, 1.65785e-07, 0.000122429],
    [-9.50594, 3.36345e-05, 1.07438e-06, 0.000289068, -1.52025e-06, 2.96427e-08, 1.89054e-05],
    [-5.84689, -8.59718e-06, -2.62755e-07, -0.000170928, 6.09811e-06, -1.08156e-07, -8.56028e-05],
    [-6.27219, -1.49792e-05, -4.07893e-07, -0.000378827, 1.35682e-05, -2.50803e-07, -0.000181323],
    [-6.95118, -2.31135e-05, -6.46858e-07, -0.000609671, 2.11168e-05, -4.00229e-07, -0.000273185],
    [-9.62736, -6.53791e-05, -1.68515e-06, -0.00118602, 2.90664e-05, -6.09251e-07, -0.00032367],
]


def bernstein(c0, c1, c2, c3, x):
    t = (x + 1.0) * 0.5
    s = (1.0 - x) * 0.5
    return c3 * (t * t * t) + (3.0 * c2 * s * (t * t) + (3.0 * c1 * (s * s) * t + c0 * (s * s * s)))


def qfx_record(j):
    rec = dict(j)
    rec["shear_zx"] = j["image_shear_zx"] / j["image_scale_x"]
    rec["shear_xz"] = j["image_shear_xz"] / j["image_scale_z"]
    rec["D"] = (list(j["lens_distortion_pars"]) + [0.0] * 144)[:144]
    lasers = []
    for laser in j["laser_calibrations"]:
        corr = laser.get("distance_corrections")
        lasers.append({
            "lens_id": laser["lens_id"],
            "encoder_scale": laser["encoder_scale"],
            "sx": laser["encoder_scale"] * laser["image_offset_x"] * j["image_scale_x"],
            "sz": laser["encoder_scale"] * laser["image_offset_z"] * j["image_scale_z"],
            "distance_offset": laser["distance_offset"],
            "corr": [clamp_i16(round_half_away(v)) for v in corr] if corr is not None else [0] * 32,
            "scales": laser["reflectivity_scales"],
            "short": laser.get("reflectivity_short_range_cor_pars") or [0.0] * 8,
            "enc": laser.get("reflectivity_encoder_cor_pars") or [0.0] * 10,
            "thermal": laser.get("reflectivity_thermal_cor_pars") or [0.0] * 192,
            "fine": laser.get("fine_tuning_pars") or [0.0] * 6,
            "lens": laser.get("lens_distortion_pars") or [0.0] * 20,
        })
    rec["lasers"] = lasers
    return rec


def qfx_calibrate(rec, a, b, r, I, flags, c, k, T):
    L = rec["lasers"][c]
    O = rec["optical_centers"][L["lens_id"]]

    def zeroed():
        return (0.0, 0.0, 0.0, 0.0, O[0], O[1], O[2], flags | 0x20)

    if rec["lens_distortion_fine_tuning_switch"] == 2:
        P = L["lens"]
        a1 = a * 0.0009765625
        b1 = b * 0.0009765625
        wx = (a1 + P[0] * b1) * 0.5
        wz = (b1 + P[1] * a1) * 0.5
        vx = bernstein(P[2], P[3], P[4], P[5], wx) / (2.0 * (P[2] + P[3] + P[4] + P[5]))
        vz = bernstein(P[6], P[7], P[8], P[9], wz) / (2.0 * (P[6] + P[7] + P[8] + P[9]))
        if abs(vx) > 2.0 or abs(vz) > 2.0:
            return zeroed()
        wx = (vx + P[10] * vz) * 0.5
        wz = (vz + P[11] * vx) * 0.5
        ux = 2.0 * bernstein(P[12], P[13], P[14], P[15], wx)
        uz = 2.0 * bernstein(P[16], P[17], P[18], P[19], wz)
    else:
        K = rec["lens_distortion_order"][0]
        D = rec["D"]
        f = rec["focal_length"]
        jx = (L["encoder_scale"] * (rec["image_scale_x"] * (a + rec["shear_zx"] * b)) - L["sx"]) / f - D[0]
        jz = (L["encoder_scale"] * (rec["image_scale_z"] * (b + rec["shear_xz"] * a)) - L["sz"]) / f - D[1]
        rho = jx * jx + jz * jz
        fac = 1.0
        p = 1.0
        for i in range(1, K + 1):
            p = p * rho
            fac = fac + D[i + 1] * p
        if rec["lens_distortion_model"] == 1:
            ux, uz = D[0] + jx * fac, D[1] + jz * fac
        elif rec["lens_distortion_model"] == 3:
            ux, uz = D[0] + jx / fac, D[1] + jz / fac
        else:
            return zeroed()
        if rec["lens_distortion_fine_tuning_switch"] == 1:
            F = L["fine"]
            ux, uz = (((1.0 + F[2]) * (ux - F[0]) + F[0]) + F[4] * (uz - F[1]),
                      (1.0 + F[3]) * (uz - F[1]) + (F[1] + F[5] * (ux - F[0])))
    # The table has rows for lasers 0 to 63; the others go without the drift.
    if rec["model"] in (22, 24, 28) and not T < 1e-08 and c < 64:
        row = TEMPERATURE_TABLE[c // 4]
        c1, c2, c0 = row[1:4] if T < row[0] else row[4:7]
        ux = ux + 2.0 * ((c1 * T + c0) + c2 * T * T)
    if r <= 0.0:
        D = 100.0
        flags |= 0x20
        d2 = None
    else:
        d2 = (r - L["distance_offset"] - L["corr"][k]) * rec["distance_scale"] - rec["focal_length"]
        D = d2
        if D < 0.05:
            D = 100.0
            flags |= 0x20
    R = 0.0
    if k != 0:
        sigma = L["scales"][k]
        if sigma <= 0.0:
            return zeroed()
        if d2 is not None and not d2 < 0.05:
            R = qfx_reflectivity(rec, L, k, sigma, a, b, I, T, d2)
    n = math.sqrt(ux * ux + uz * uz + 1.0)
    dn = D / n
    return (O[0] - ux * dn, O[1] + dn, O[2] - uz * dn, R, O[0], O[1], O[2], flags)


def qfx_reflectivity(rec, L, k, sigma, a, b, I, T, d2):
    v = I
    th = L["thermal"]
    if rec["reflectivity_thermal_cor_switch"] == 1 and k <= 19:
        theta, beta, gamma = th[6 * k], th[6 * k + 1], th[6 * k + 2]
        g = beta if T > theta else beta + (T - theta) * gamma
        g = g if g > 0.1 else 0.1
        v = v / g
    if rec["reflectivity_thermal_cor_switch"] == 2:
        q = th[6 * k:6 * k + 6]
        g = q[1] if q[0] < T else bernstein(q[2], q[3], q[4], q[5], (64.0 + T) * 0.001953125)
        v = v * g
    if rec["reflectivity_encoder_cor_switch"] == 1:
        E = L["enc"]
        wx = (a / 1024.0 + E[0] * b / 1024.0) * 0.5
        wz = (b / 1024.0 + E[1] * a / 1024.0) * 0.5
        v = v / (2.0 * bernstein(E[2], E[3], E[4], E[5], wx) * bernstein(E[6], E[7], E[8], E[9], wz))
    if d2 < 5.5:
        S = L["short"]
        x = 1.0 / (2.0 * (d2 * d2))
        sw = rec["reflectivity_short_range_cor_switch"]
        if sw == 1:
            v = v * ((S[0] / d2) ** S[1] + 1.0) * S[2]
        elif sw == 2:
            v = v * 256.0 * bernstein(S[0], S[1], S[2], S[3], x)
        elif sw == 3:
            v = v * 64.0 * bernstein(S[0], S[1], S[2], S[3], x) * bernstein(S[4], S[5], S[6], S[7], x)
    if rec["reflectivity_short_range_cor_switch"] == 1 and d2 >= 5.5:
        d2 = d2 + 0.5
    return v * d2 * d2 / sigma


# -------------------------------------------------------------- Zenth family

def zenth_record(j):
    def vec(v):
        return [f32(x) for x in v]

    rec = {key: j[key] for key in ("model", "primary_mirror_mode", "primary_encoder_direction",
                                    "reflectivity_encoder_cor_switch", "reflectivity_short_range_cor_switch",
                                    "reflectivity_thermal_cor_switch", "primary_encoder_modulus")}
    for key in ("raw_distance_scale", "raw_intensity_scale", "focal_length"):
        rec[key] = f32(j[key])
    rec["global_distance_offset"] = j.get("global_distance_offset") or 0
    inv = j.get("invalid_distance")
    rec["invalid_distance"] = f32(768.0 if inv is None else inv)

    def mirror(m):
        phi = (m.get("phi_offsets") or []) + [0.0, 0.0]
        return {"encoder_offset": m["encoder_offset"], "encoder_scale": f32(m["encoder_scale"]),
                "position": vec(m["position"]), "orientation": vec(m["orientation"]), "phi": vec(phi[:2])}

    rec["primary"] = [mirror(m) for m in j["primary_mirrors"][:j["primary_mirror_count"]]]
    rec["secondary"] = [mirror(m) for m in j["secondary_mirrors"][:j["secondary_mirror_count"]]]
    rec["lasers"] = [[vec((p + [0.0] * 4)[:4]) for p in l["reflectivity_thermal_cor_pars"]]
                     for l in j["lasers"][:j["laser_count"]]]
    rec["channels"] = [{
        "secondary_mirror_id": ch["secondary_mirror_id"],
        "position": vec(ch["position"]),
        "orientation": vec(ch["orientation"]),
        "distance_offsets": ch["distance_offsets"],
        "scales": vec(ch["reflectivity_scales"]),
        "enc": vec(((ch.get("reflectivity_encoder_cor_pars") or []) + [0.0] * 128)[:128]),
        "short": vec(((ch.get("reflectivity_short_range_cor_pars") or []) + [0.0] * 64)[:64]),
    } for ch in j["channels"][:j["channel_count"]]]
    rec["rx_to_tx_map"] = j["rx_to_tx_map"]
    rec["channel_mask"] = ((j.get("channel_mask") or []) + [0] * 2048)[:2048]
    return rec


def dot(u, v):
    return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]


def reflect(w, d, n):
    return [w[0] - 2.0 * d * n[0], w[1] - 2.0 * d * n[1], w[2] - 2.0 * d * n[2]]


def trace(rec, a, b, flags, c):
    C = rec["channels"][c]
    j = C["secondary_mirror_id"]
    S = rec["secondary"][j]
    w0 = C["orientation"]
    tS = (b - S["encoder_offset"]) * S["encoder_scale"] + S["orientation"][0]
    pS = S["orientation"][1]
    nS = [math.sin(tS) * math.cos(pS), math.sin(tS) * math.sin(pS), math.cos(tS)]
    dS = dot(w0, nS)
    if dS > -1e-08:
        return None
    w1 = reflect(w0, dS, nS)
    m = 1 if rec["primary_mirror_mode"] == 0 and flags & 0x4 else 0
    P = rec["primary"][m]
    # C's fmod gives NaN for a zero modulus where Python's raises.
    M = rec["primary_encoder_modulus"]
    e = math.fmod(a, M) if M != 0 else math.nan
    tP = (e - P["encoder_offset"]) * P["encoder_scale"]
    if rec["primary_encoder_direction"] != 0:
        tP = 1.5707963267948966 - tP
    tP1 = (P["phi"][j] + P["orientation"][1]) + tP
    pP = P["orientation"][0]
    nP = [math.sin(pP) * math.cos(tP1), math.sin(pP) * math.sin(tP1), math.cos(pP)]
    dP = dot(w1, nP)
    if dP > -1e-08:
        return None
    w2 = reflect(w1, dP, nP)
    if w2[1] < 1e-08:
        return None
    # Origin: the point where the ray leaves the primary mirror.
    cp = C["position"]
    sp = S["position"]
    t_s = dot(nS, [sp[0] - cp[0], sp[1] - cp[1], sp[2] - cp[2]]) / dS
    q1 = [cp[0] + t_s * w0[0], cp[1] + t_s * w0[1], cp[2] + t_s * w0[2]]
    p = P["position"]
    M = [p[0] * math.cos(tP) - p[1] * math.sin(tP), p[1] * math.cos(tP) + p[0] * math.sin(tP), p[2]]
    t_p = dot(nP, [M[0] - q1[0], M[1] - q1[1], M[2] - q1[2]]) / dP
    q2 = [q1[0] + t_p * w1[0], q1[1] + t_p * w1[1], q1[2] + t_p * w1[2]]
    return w2, q2


def image_distance(rec, c, q, flags, r):
    if r <= 0.0:
        return None
    if rec["model"] == 33:
        i = q
    else:
        i = q // 2 + (16 if flags & 0x8 else 0)
    off = rec["channels"][c]["distance_offsets"][i] + rec["global_distance_offset"]
    d = (r * rec["raw_distance_scale"]) * 0.0009993081933333335 - off / 1000.0 - rec["focal_length"]
    return None if d < 0.05 else d


def zenth_calibrate(rec, a, b, r, I, flags, c, k, T):
    zero = (0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, flags | 0x20)
    traced = trace(rec, a, b, flags, c)
    if traced is None:
        return zero
    w2, q2 = traced
    C = rec["channels"][c]
    D = image_distance(rec, c, k, flags, r)
    if D is None:
        D = rec["invalid_distance"]
        flags |= 0x20
    ratio = w2[0] / w2[1]
    if math.isnan(ratio) or abs(ratio) > 2.1445:
        flags |= 0x20
    if rec["channel_mask"][c] == 1:
        D = rec["invalid_distance"]
        flags |= 0x20
    if rec["model"] != 33:
        R = min(max(I * rec["raw_intensity_scale"] / 100.0, 0.0), 50.0)
    elif k == 0:
        R = 0.0
    else:
        L = rec["rx_to_tx_map"][c]
        sigma = C["scales"][k]
        if sigma <= 0.0:
            return zero
        d2 = image_distance(rec, c, k, flags, r)
        if d2 is None:
            R = 0.0
            flags |= 0x20
        else:
            v = I
            # The modulus is read as a signed 32-bit value; zero or negative
            # skips the correction.
            M = rec["primary_encoder_modulus"]
            M = M - 2 ** 32 if M >= 2 ** 31 else M
            if rec["reflectivity_encoder_cor_switch"] == 1 and M > 0:
                A = int(a)
                rem = int(math.fmod(A, M))
                i = int(rem / 2048)
                f = rem - i * 2048
                q = C["enc"]
                g = f * (q[i + 1] - q[i]) * (1.0 / 2048.0) + q[i]
                g = min(max(g, 0.2), 5.0)
                v = v / g
            dp = d2 + rec["focal_length"]
            s = C["short"]
            sw = rec["reflectivity_short_range_cor_switch"]
            if sw == 1 and dp < 5.5:
                y = 1.0 / dp
                v = v * (((s[1] * y + s[0]) + s[2] * y * y) + s[3] * y * y * y)
            elif sw == 2 and dp < 50.0:
                i = max(0, math.floor(dp))
                v = v / ((s[i + 1] - s[i]) * (dp - i) + s[i])
            if rec["reflectivity_thermal_cor_switch"] == 1 and k <= 23:
                theta, beta, gamma = rec["lasers"][L][k][:3]
                g = beta if T > theta else beta + (T - theta) * gamma
                g = min(max(g, 0.0), 0.1)
                v = v / g
            R = rec["raw_intensity_scale"] * v * dp * dp / sigma
    point = [q2[0] + D * w2[0], q2[1] + D * w2[1], q2[2] + D * w2[2]]
    if flags & 0x8000:
        flags &= ~0x20
    return (point[0], point[1], point[2], R, q2[0], q2[1], q2[2], flags)


def zenth_image_angle(rec, a, b, flags, c):
    traced = trace(rec, a, b, flags, c)
    if traced is None:
        return (0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, flags | 0x20)
    w2, q2 = traced
    return (-w2[0] / w2[1], -w2[2] / w2[1], 0.0, 0.0, q2[0], q2[1], q2[2], flags)


# ------------------------------------------------------------------- cases

QFX_VARIANTS = [
    [],  # lens model 1 with fine tuning, model 22 drift, thermal 1, encoder 1, short range 1
    [["/lens_distortion_model", 3], ["/lens_distortion_fine_tuning_switch", 0], ["/model", 24],
     ["/reflectivity_thermal_cor_switch", 2], ["/reflectivity_short_range_cor_switch", 2],
     ["/reflectivity_encoder_cor_switch", 0]],
    [["/lens_distortion_fine_tuning_switch", 2], ["/model", 30], ["/reflectivity_thermal_cor_switch", 0],
     ["/reflectivity_short_range_cor_switch", 3]],
    [["/lens_distortion_model", 2]],
    [["/laser_calibrations/1/reflectivity_scales/5", 0.0], ["/lens_distortion_order/0", 0]],
]

# (a, b, r, I, flags, channel, tx, T)
QFX_POINTS = [
    (1500.0, -800.0, 12000.0, 900.0, 0, 0, 5, 25.0),
    (-1800.0, 600.0, 3200.0, 300.0, 4, 1, 5, 25.0),
    (400.0, 1200.0, 7000.0, 1500.0, 0, 2, 0, 30.0),
    (-300.0, -1500.0, 2500.0, 80.0, 0, 3, 6, 5.0),
    (1000.0, 300.0, 0.0, 500.0, 0, 1, 7, 25.0),
    (1000.0, 300.0, 40.0, 500.0, 0, 2, 7, 0.0),
    (2000.0, 2000.0, 60000.0, 100.0, 0, 3, 31, 12.5),
    (1e6, 0.0, 5000.0, 100.0, 0, 0, 3, 25.0),
]

ZENTH_VARIANTS = [
    [],  # model 33, all three reflectivity corrections
    [["/model", 34], ["/primary_encoder_direction", 1], ["/primary_mirrors/0/encoder_offset", -654000],
     ["/primary_mirrors/1/encoder_offset", -654000]],
    [["/reflectivity_short_range_cor_switch", 2], ["/reflectivity_thermal_cor_switch", 0],
     ["/reflectivity_encoder_cor_switch", 0], ["/primary_mirror_mode", 1]],
    [["/channel_mask", [0, 1, 0, 0]]],
    [["/primary_mirrors/0/encoder_scale", 5e-06], ["/primary_mirrors/1/encoder_scale", 5e-06]],
]

ZENTH_POINTS = [
    (131072.0, 1000.0, 10000.0, 700.0, 0, 0, 5, 25.0),
    (180000.0, -3000.0, 3000.0, 200.0, 4, 1, 9, 10.0),
    (90000.0, 4000.0, 20000.0, 1500.0, 8, 2, 3, 25.0),
    (400000.0, 2000.0, 8000.0, 100.0, 0, 3, 30, 30.0),
    (131072.0, 1000.0, 0.0, 700.0, 0x8000, 1, 5, 25.0),
    (131072.0, 1000.0, 10.0, 700.0, 0, 0, 5, 25.0),
    (150000.0, 0.0, 12000.0, 0.0, 0x8004, 2, 0, 0.0),
    (250000.0, 1000.0, 5000.0, 300.0, 0, 0, 25, 25.0),
]


def emit(family, edits, op, point, result):
    a, b, r, I, flags, c, k, T = point
    fields = [f32_bits(v) for v in (a, b, r, I, T)]
    out = [f32_bits(v) for v in result[:7]]
    text = json.dumps(edits, separators=(",", ":"))
    hexes = ", ".join(f"0x{v:08x}" for v in fields)
    outs = ", ".join(f"0x{v:08x}" for v in out)
    print(f'{{\'{family}\', \'{op}\', R"({text})", {{{hexes}}}, 0x{flags:04x}, {c}, {k}, '
          f'{{{outs}}}, 0x{result[7]:04x}}},')


def main():
    print("// Generated by golden_reference.py from the fixtures in data/; do not edit.")
    print("// family ('q' qfx, 'z' Zenth), operation ('c' calibrate, 'i' image angle), edits of the")
    print("// fixture (JSON pointer, value), input bits (a, b, range, intensity, temperature), flags,")
    print("// channel, tx index, expected bits (x, y, z, reflectivity, origin x, y, z), expected flags.")
    base = json.load(open(os.path.join(DATA, "qfx_calibration.json")))
    for edits in QFX_VARIANTS:
        rec = qfx_record(apply_edits(json.loads(json.dumps(base)), edits))
        for p in QFX_POINTS:
            a, b, r, I, flags, c, k, T = (f32(p[0]), f32(p[1]), f32(p[2]), f32(p[3]), p[4], p[5], p[6], f32(p[7]))
            emit("q", edits, "c", p, qfx_calibrate(rec, a, b, r, I, flags, c, k, T))
    base = json.load(open(os.path.join(DATA, "zenth_calibration.json")))
    for edits in ZENTH_VARIANTS:
        rec = zenth_record(apply_edits(json.loads(json.dumps(base)), edits))
        for p in ZENTH_POINTS:
            a, b, r, I, flags, c, k, T = (f32(p[0]), f32(p[1]), f32(p[2]), f32(p[3]), p[4], p[5], p[6], f32(p[7]))
            emit("z", edits, "c", p, zenth_calibrate(rec, a, b, r, I, flags, c, k, T))
            emit("z", edits, "i", p, zenth_image_angle(rec, a, b, flags, c))


if __name__ == "__main__":
    main()
