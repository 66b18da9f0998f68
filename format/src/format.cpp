// Vault file formats land here.
namespace kelo_format {}
