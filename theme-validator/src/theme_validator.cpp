// Theme validation lands here.
namespace theme_validator {}
