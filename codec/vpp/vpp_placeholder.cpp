// The room keeps one translation unit until its first sources land.
namespace ns_vpp {}
