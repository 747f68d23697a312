// SPDX-License-Identifier: MIT
// A header of the tool's sources, for its shared parts to reach up to.
