// Placeholder until the simulated ship lands.
namespace devship {}
