// @ts-check
// The file-type codes of the resources this package decodes. The only place these numbers are
// written; everything else names them through FileType.

export const FileType = Object.freeze({
  GfxObj: 1,
  SetupModel: 2,
  Animation: 3,
  MotionTable: 9,
  PortalEnvCell: 13,
  EnvCell: 253,
  MotionKinematics: 0xffffff01,
});
